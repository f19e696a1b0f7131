// The endpoint as logs and failures show it.
#include <cstring>
#include <string>

#include "exchange.hpp"

namespace vantry {

using wire::CurlString;
using wire::UrlHandle;

std::string maskEndpoint(const std::string& endpoint) {
  UrlHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(),
                           CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    // Text libcurl cannot read may still hold a password before an "@";
    // where it ends can't be told, so all of the user information goes.
    const std::size_t at = endpoint.rfind('@');
    if (at == std::string::npos) {
      return endpoint;
    }
    const std::size_t scheme = endpoint.find("://");
    const std::size_t start = scheme != std::string::npos && scheme < at ? scheme + 3 : 0;
    return endpoint.substr(0, start) + "xxxxx" + endpoint.substr(at);
  }
  char* user = nullptr;
  char* password = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PASSWORD, &password, 0) != CURLUE_OK) {
    return endpoint;  // a user name alone is no secret
  }
  const CurlString ownedPassword(password);
  const CurlString ownedUser(
      curl_url_get(url.get(), CURLUPART_USER, &user, 0) == CURLUE_OK ? user : nullptr);
  // The password as written sits between "user:" and "@"; replacing it there
  // keeps the rest of the text exactly as the operator wrote it.
  const std::string written =
      std::string(ownedUser ? ownedUser.get() : "") + ":" + ownedPassword.get() + "@";
  if (const std::size_t pos = endpoint.find(written); pos != std::string::npos) {
    const std::size_t from = pos + written.size() - 1 - std::strlen(ownedPassword.get());
    return endpoint.substr(0, from) + "xxxxx" + endpoint.substr(pos + written.size() - 1);
  }
  char* text = nullptr;
  if (curl_url_set(url.get(), CURLUPART_PASSWORD, "xxxxx", 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
    return "(endpoint)";
  }
  const CurlString owned(text);
  return owned.get();
}

}  // namespace vantry
