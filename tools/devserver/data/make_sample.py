#!/usr/bin/env python3
"""Writes zelv-sample.json, the bundled sample data set of the dev server.

Run it again after changing the users below; the password hashes get fresh
salts each time. The clear passwords are documented in ../README.md.
"""
import base64, hashlib, json, os, sys

# Fewer than `hash-password` uses, so that tests that sign in often stay quick.
ITERATIONS = 10000

def pbkdf2(password):
    salt = os.urandom(16)
    key = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, ITERATIONS, 32)
    return "pbkdf2-sha256$%d$%s$%s" % (ITERATIONS, base64.b64encode(salt).decode(),
                                       base64.b64encode(key).decode())

ZELV, ACME = "#12:0", "#12:1"
REGIO, EMAIL, TEL, AFD = "#20:0", "#20:1", "#20:2", "#20:3"
G = {name: "#30:%d" % i for i, name in enumerate([
    "Beheer", "Verkoop", "Magazijn", "Financiën", "Klantenservice", "Directie",
    "IT & Support", "Ωmega-team", "Acme Sales"])}

users = []
def user(name, regio=..., email=..., active=1, defs=(REGIO, EMAIL), groups=("Beheer",),
         customer=ZELV, **extra):
    u = {"@rid": "#40:%d" % len(users), "@class": "User", "customer": customer}
    if name is not ...:
        u["name"] = name
    if regio is not ...:
        u["regio"] = regio
    if email is not ...:
        u["email"] = email
    if active is not ...:
        u["active"] = active
    if defs is not ...:
        u["metadataDefinitions"] = list(defs)
    if groups is not ...:
        u["userGroups"] = [G[g] for g in groups]
    u.update(extra)
    users.append(u)
    return u["@rid"]

demo = user("Demo Gebruiker", "noord", "demo@zelv.example", 1, groups=("Beheer", "Directie"))
jan = user("Jan de Vries", "zuid", "jan.de.vries@zelv.example", 1, groups=("Verkoop",))
# Region rules.
user("Piet Zonder Regio", ..., "piet@zelv.example", 1, defs=(EMAIL,))
user("Kees Regio Zonder Definitie", "oost", "kees@zelv.example", 1, defs=(EMAIL,))
user("Marieke N_V_T", "N_V_T", "marieke@zelv.example", 1)
user("Sanne n_v_t", "n_v_t", "sanne@zelv.example", 1)
user("Lege Regio", "", "leeg@zelv.example", 1)
user("Definitie Zonder Waarde", ..., "dzw@zelv.example", 1)
user("Regio Null", None, "null@zelv.example", 1)
user("Randstad Gemengd", "Randstad", "randstad@zelv.example", 1)
user("Fryslân Gebruiker", "fryslân", "fryslan@zelv.example", 1)
user("Regio Als Getal", 7, "getal@zelv.example", 1)
# E-mail rules.
user("Geen E-mail Definitie", "west", "verborgen@zelv.example", 1, defs=(REGIO,))
user("E-mail Definitie Zonder Waarde", "west", ..., 1)
user("E-mail Null", "west", None, 1)
user("Helemaal Niets", ..., ..., 1, defs=())
user("Zonder Lijst Definities", "west", "zld@zelv.example", 1, defs=...)
user("Met Telefoon", "noord", "tel@zelv.example", 1, defs=(TEL, REGIO, AFD, EMAIL),
     telefoon="+31 20 555 0101", afdeling="Inkoop")
# Activity rules.
user("Inactief Nul", "noord", "nul@zelv.example", 0)
user("Inactief Min Een", "noord", "min@zelv.example", -1)
user("Actief Zeven", "noord", "zeven@zelv.example", 7)
user("Actief Als Boolean", "noord", "bool@zelv.example", True)
user("Actief Als Tekst", "noord", "tekst@zelv.example", "1")
user("Actief Null", "noord", "anull@zelv.example", None)
user("Actief Ontbreekt", "noord", "ontbreekt@zelv.example", ...)
user("Actief Half", "noord", "half@zelv.example", 1.5)
# Group rules.
user("Groepen B Dan A", "oost", "ba@zelv.example", 1, groups=("Verkoop", "Beheer"))
user("Groepen A Dan B", "oost", "ab@zelv.example", 1, groups=("Beheer", "Verkoop"))
user("Drie Groepen", "oost", "drie@zelv.example", 1,
     groups=("Magazijn", "Financiën", "IT & Support"))
user("Geen Groepen", "oost", "geen@zelv.example", 1, groups=())
user("Groepen Ontbreken", "oost", "ontbreken@zelv.example", 1, groups=...)
user("Omega Lid", "oost", "omega@zelv.example", 1, groups=("Ωmega-team", "Klantenservice"))
# Names from elsewhere.
zoe = user("Zoë Ångström", "zuid", "zoe@zelv.example", 1, groups=("Klantenservice",))
user("Łukasz Żółć", "zuid", "lukasz@zelv.example", 1, groups=("Magazijn",))
user("Михаил Петров", "zuid", "mikhail@zelv.example", 1, groups=("IT & Support",))
user("李小龙", "zuid", "li@zelv.example", 1, groups=("Directie",))
user("Søren Kierkegaard-Ørsted", "zuid", "soren@zelv.example", 0, groups=("Financiën",))
user("Émile Dupré", "zuid", "émile@zelv.example", 1, groups=("Verkoop",))
user("Björn 🚀 Raket", "zuid", "bjorn@zelv.example", 1, groups=("Verkoop", "Ωmega-team"))
user(..., "zuid", "naamloos@zelv.example", 1)
user("O'Brien \"Quote\" \\ Backslash", "west", "obrien@zelv.example", 1)
# Another customer, which a ZELV session must not see.
acme = user("Acme Gebruiker", "noord", "acme@acme.example", 1, groups=("Acme Sales",),
            customer=ACME)

data = {
    "customers": [
        {"@rid": ZELV, "@class": "Customer", "name": "ZELV"},
        {"@rid": ACME, "@class": "Customer", "name": "ACME"},
    ],
    "metadataDefinitions": [
        {"@rid": REGIO, "@class": "MetadataDefinition", "name": "regio"},
        {"@rid": EMAIL, "@class": "MetadataDefinition", "name": "email"},
        {"@rid": TEL, "@class": "MetadataDefinition", "name": "telefoon"},
        {"@rid": AFD, "@class": "MetadataDefinition", "name": "afdeling"},
    ],
    "userGroups": [{"@rid": rid, "@class": "UserGroup", "name": name} for name, rid in G.items()],
    "users": users,
    "accounts": [
        {"login": "demo", "user": demo, "password": pbkdf2("zelv-demo-2024")},
        {"login": "jan.de.vries", "user": jan, "password": pbkdf2("Wachtwoord-Jan")},
        {"login": "zoë.ångström", "user": zoe, "password": pbkdf2("Geheim wachtwoord ü+/=?")},
        {"login": "acme", "user": acme, "password": pbkdf2("acme-demo")},
    ],
}

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zelv-sample.json")
with open(out, "w", encoding="utf-8") as f:
    json.dump(data, f, ensure_ascii=False, indent=1)
    f.write("\n")
print("wrote", out, len(users), "users", file=sys.stderr)
