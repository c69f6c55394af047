// Masking of diagnostic text: every log line and the diagnostics report pass
// through scrubDiagnostics before they are stored or shown anywhere.
#pragma once

#include <QString>
#include <QStringView>

namespace quillon {

// Hides secrets after listed keys and common secret names (token, password,
// id, cookie, api_key, ...; plain, quoted, JSON-quoted and URL-encoded forms),
// passwords in the user part of URLs, long URL path segments, UUIDs, share
// links, public IPv4 and IPv6 addresses and domain names that are not
// allow-listed. Pure; never fails.
QString scrubDiagnostics(QStringView text);

// "***" for at most 4 characters; else the first two and last two characters
// with "***" between them.
QString _mask(QStringView value);

}  // namespace quillon
