// Masking of diagnostic text: every log line and the diagnostics report pass
// through scrubDiagnostics before they are stored or shown anywhere.
#pragma once

#include <QString>
#include <QStringView>

namespace quillon {

// Hides secrets after listed keys (token, password, id, ...; plain, quoted and
// JSON-quoted forms), long URL path segments, UUIDs, share links, public IPv4
// and IPv6 addresses and domain names that are not allow-listed. Pure; never
// fails.
QString scrubDiagnostics(QStringView text);

// "***" for at most 4 characters; else the first two and last two characters
// with "***" between them.
QString _mask(QStringView value);

}  // namespace quillon
