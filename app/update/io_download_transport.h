// The update's HTTP transport: a plain libcurl client driven from the event
// loop (no threads). Every request gets a client and a connection of its own;
// nothing is decompressed, no redirect is followed, only HTTPS is spoken and
// certificates are checked against the app's trusted CAs (net_client.h).
#pragma once

#include "update/update_downloader.h"

namespace quillon {

class IoDownloadTransport final : public DownloadTransport {
 public:
  // `limit`: the longest wait for the connection (TLS included), and again
  // for the status line and headers once the request is sent.
  explicit IoDownloadTransport(Millis limit = Millis(20000));

  QCoro::Task<std::shared_ptr<DownloadResponse>> get(QUrl url, DownloadHeaders headers,
                                                     std::optional<QByteArray> ifRange, qint64 rangeStart) override;

 private:
  Millis limit_;
};

}  // namespace quillon
