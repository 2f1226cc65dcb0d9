// Drives the dev server's event bus bridge with an independent STOMP client
// (@stomp/stompjs over the ws package). Run by tests/devserver/tst_stompjs.cpp.
//
// Environment: ZQ_REST_URL (http://127.0.0.1:<port>), ZQ_STOMP_URL
// (ws://127.0.0.1:<port>/stomp), ZQ_USER, ZQ_PASSWORD, ZQ_HEART_BEAT (ms).
// Prints one line per check; exits 0 when every check passed.

import { Client } from "@stomp/stompjs";
import { randomUUID } from "node:crypto";
import WebSocket from "ws";

const restUrl = process.env.ZQ_REST_URL;
const stompUrl = process.env.ZQ_STOMP_URL;
const heartBeat = Number(process.env.ZQ_HEART_BEAT || "200");
let failures = 0;

function check(ok, what) {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failures++;
}

function encodeCredential(text) {
  return Buffer.from(encodeURIComponent(text), "utf8").toString("base64");
}

const timeout = setTimeout(() => {
  console.log("FAIL time-out: the checks did not finish");
  process.exit(1);
}, 30000);

async function signIn() {
  const url = `${restUrl}/authentication/login/${encodeCredential(process.env.ZQ_USER)}/` +
    encodeCredential(process.env.ZQ_PASSWORD);
  const reply = await (await fetch(url)).json();
  check(reply.status === "ok", "sign-in over the REST gateway");
  return reply.result.sessionId;
}

function connect(sessionId) {
  return new Promise((resolve, reject) => {
    const debugLines = [];
    let socket;
    const client = new Client({
      webSocketFactory: () => {
        socket = new WebSocket(stompUrl, ["v12.stomp", "v11.stomp", "v10.stomp"], {
          headers: { sessionId },
        });
        return socket;
      },
      connectHeaders: { sessionId },
      heartbeatIncoming: heartBeat,
      heartbeatOutgoing: heartBeat,
      reconnectDelay: 0,
      debug: (line) => debugLines.push(line),
      onConnect: (frame) => resolve({ client, frame, debugLines, socket: () => socket }),
      onStompError: (frame) => reject(new Error(`ERROR frame: ${frame.headers.message}`)),
      onWebSocketError: () => reject(new Error("WebSocket error")),
    });
    client.activate();
  });
}

function request(client, sessionId, address, parameters) {
  return new Promise((resolve) => {
    const replyTo = `/toStomp/${randomUUID()}`;
    const messages = [];
    const subscription = client.subscribe(replyTo, (message) => messages.push(message), {
      proto: "stomp",
      sessionId,
    });
    client.publish({
      destination: address,
      body: JSON.stringify(parameters),
      headers: { proto: "stomp", sessionId, "reply-address": replyTo },
    });
    // Wait a little past the first message, to see that no second one comes.
    const started = Date.now();
    const poll = setInterval(() => {
      if ((messages.length && Date.now() - started > 300) || Date.now() - started > 10000) {
        clearInterval(poll);
        subscription.unsubscribe();
        resolve({ messages, replyTo, subscriptionId: subscription.id });
      }
    }, 20);
  });
}

async function main() {
  const sessionId = await signIn();
  const { client, frame, debugLines, socket } = await connect(sessionId);
  check(frame.headers.version === "1.2", `CONNECTED with version 1.2 (${frame.headers.version})`);
  check(frame.headers["heart-beat"] === `${heartBeat},${heartBeat}`,
        `heart-beat header ${frame.headers["heart-beat"]}`);
  check(socket().protocol === "v12.stomp", `sub-protocol ${socket().protocol}`);

  const customer = await request(client, sessionId, "zq.customer.persister.get.customer.by.name",
                                 { name: "ZELV" });
  check(customer.messages.length === 1, `one MESSAGE per request (${customer.messages.length})`);
  const message = customer.messages[0];
  if (message) {
    check(message.headers.subscription === customer.subscriptionId, "MESSAGE names its subscription");
    check(message.headers.destination === customer.replyTo, "MESSAGE goes to the reply address");
    check(!!message.headers["message-id"], "MESSAGE has a message-id");
    check(Number(message.headers["content-length"]) === message.binaryBody.length,
          "content-length is the body's size in bytes");
    const body = JSON.parse(message.body);
    check(body.status === "ok" && body.result["@rid"] === "#12:0", "customer by name");

    const users = await request(client, sessionId, "zq.user.persister.get.users",
                                { customer: body.result["@rid"], _lazy: false });
    const usersBody = JSON.parse(users.messages[0]?.body ?? "{}");
    check(usersBody.status === "ok" && usersBody.result.objects.length === 41,
          `users of the customer (${usersBody.result?.objects?.length})`);
    check(usersBody.result.objects.some((u) => u.name === "Zoë Ångström"),
          "non-ASCII names arrive intact");
  }

  const unknown = await request(client, sessionId, "zq.no.such.address", {});
  const unknownBody = JSON.parse(unknown.messages[0]?.body ?? "{}");
  check(unknownBody.status === "error" && !!unknownBody.message,
        `error reply for an unknown address (${unknownBody.message})`);

  // A receipt for a frame that asks for one.
  const receipt = await new Promise((resolve) => {
    client.watchForReceipt("close-1", (frame) => resolve(frame.headers["receipt-id"]));
    client.publish({ destination: "/close/", body: "{}",
                     headers: { proto: "stomp", sessionId, "reply-address": "/toStomp/",
                                receipt: "close-1" } });
    setTimeout(() => resolve(null), 5000);
  });
  check(receipt === "close-1", "RECEIPT for SEND to /close/");

  // Heart-beats both ways keep the session alive past several intervals.
  await new Promise((resolve) => setTimeout(resolve, heartBeat * 6));
  check(client.connected, "still connected after several heart-beat intervals");
  check(debugLines.some((l) => l.includes("<<< PONG")), "heart-beats from the server arrived");

  // DISCONNECT with a receipt, answered by RECEIPT.
  const disconnected = await new Promise((resolve) => {
    client.onDisconnect = (frame) => resolve(frame.command);
    client.deactivate();
    setTimeout(() => resolve(null), 5000);
  });
  check(disconnected === "RECEIPT", `DISCONNECT answered by ${disconnected}`);
}

main()
  .catch((error) => check(false, `unexpected failure: ${error.message}`))
  .finally(() => {
    clearTimeout(timeout);
    console.log(failures ? `${failures} check(s) failed` : "all checks passed");
    process.exit(failures ? 1 : 0);
  });
