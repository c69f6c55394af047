// The panel API's path prefix and the path of every endpoint. A request URL
// is a base URL followed by one of these paths (possibly with a query).
//
//   gateway.request(PortalApi::signin(), {}, u"POST"_s, form);
//   gateway.json(PortalApi::notices() + u"?current=1&pageSize=5"_s, auth);
#pragma once

#include <QString>

#include <optional>

namespace quillon {

class PortalApi {
 public:
  PortalApi() = delete;

  // The prefix used when the brand names none or names a bad one.
  static inline const QString kDefaultPrefix = QStringLiteral("api/web");

  // Trims, strips leading and trailing slashes; answers kDefaultPrefix when
  // the rest is empty, holds ".." or "//", or any character outside letters,
  // digits, "_", "-" and "/". Nothing counts as "".
  static QString normalizePrefix(const std::optional<QString> &value);

  // The path prefix of every request: "/" + normalizePrefix(value).
  static void setPrefix(const QString &value);
  // "/api/web" until setPrefix is called.
  static QString prefix();
  // prefix() + "/" + path.
  static QString _p(QStringView path);

  // The endpoints (method, what is sent; see the account services for the answers).
  static QString site();             // GET; also what the gateway probes every base with
  static QString signin();           // POST email, password
  static QString signup();           // POST email, password, email_code, invite_code
  static QString emailCode();        // POST email, isforget, purpose
  static QString resetPassword();    // POST email, password, email_code
  static QString authChallenge();    // GET, single-shot
  static QString me();               // GET
  static QString subscription();     // GET
  static QString subscriptionKey();  // GET, background
  static QString appVersion();       // GET ?token=, without Authorization
  static QString plans();            // GET
  static QString orders();           // GET; POST plan_id, period, coupon_code
  static QString orderStatus();      // GET ?trade_no=
  static QString paymentMethods();   // GET
  static QString checkout();         // POST trade_no, method
  static QString checkCoupon();      // POST code, plan_id
  static QString cancelOrder();      // POST trade_no
  static QString notices();          // GET ?current=1&pageSize=5

  static void resetForTesting();

 private:
  static QString &prefixRef();
};

}  // namespace quillon
