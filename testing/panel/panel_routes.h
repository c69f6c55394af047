// Inside the panel stand-in: the answers of its routes, computed from the
// model. Panel (panel.cpp) applies knobs and faults around them.
#pragma once

#include "panel_state.h"
#include "test_http_server.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::panel::detail {

using Reply = testkit::ScriptedReply;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using EmailSink = std::function<void(const std::string &email, const std::string &code)>;

std::string percentDecode(std::string_view text, bool plusIsSpace);
Pairs parsePairs(std::string_view text);  // a query or form body: decoded, in order
std::string valueOf(const Pairs &pairs, const std::string &name);
bool has(const Pairs &pairs, const std::string &name);

struct ApiRequest {
  const testkit::RecordedRequest &raw;
  std::string baseUrl;
  std::string route;    // under the prefix, or "sub", "pay", "page", "file", "stall"
  std::string variant;  // of a matching fault
  Pairs query;
  Pairs form;

  std::string header(const std::string &lowerName) const;  // the last one, "" when absent
  bool hasHeader(const std::string &lowerName) const;
  std::string q(const std::string &name) const { return valueOf(query, name); }
  std::string f(const std::string &name) const { return valueOf(form, name); }
};

Reply jsonReply(int status, const nlohmann::ordered_json &body);
Reply htmlReply(int status, const std::string &html);

std::string rootPage(const std::string &title);
std::string challengePage();
std::string blockPage();

// Route names of the API table, for the journal and for faults.
const std::vector<std::string> &apiRoutes();

Reply answerApi(State &state, const ApiRequest &request, const EmailSink &emailSink);
Reply answerSubscription(State &state, const ApiRequest &request);
Reply answerPayPage(State &state, const ApiRequest &request);
Reply answerFile(const StaticFile &file, const ApiRequest &request);

// The ETag of an update image: the quoted first 32 hex digits of its SHA-256 and its size in hex.
std::string imageEtag(const std::string &bytes);

}  // namespace quillon::panel::detail
