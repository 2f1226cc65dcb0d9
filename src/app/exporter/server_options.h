#pragma once

#include <QString>
#include <optional>

namespace zelv {

/// Why `text` cannot serve as the --rest URL (http or https), or an empty
/// text when it can. A user name or password in it is refused without
/// repeating the URL. `option` names it in the message.
QString restUrlProblem(const QString& text, const QString& option = QStringLiteral("--rest"));
/// The same for the --socket URL (ws or wss).
QString socketUrlProblem(const QString& text, const QString& option = QStringLiteral("--socket"));

/// The --timeout value: whole seconds from 0 (no limit) to
/// kMaxSessionTimeout; nullopt, with `error` set, for anything else.
std::optional<int> parseTimeoutSeconds(const QString& text, QString& error);

} // namespace zelv
