// The floor the kiosk is measured against: one libcurl easy handle, reused,
// posting a body from memory with the same headers and credentials, and
// nothing done with the answer but keeping it.
#pragma once

#include <curl/curl.h>

#include <string>

namespace vantry::bench {

class RawCurl {
 public:
  explicit RawCurl(const std::string& url);
  ~RawCurl();
  RawCurl(const RawCurl&) = delete;
  RawCurl& operator=(const RawCurl&) = delete;

  // One exchange; false when libcurl reports a failure.
  bool post(const std::string& body);
  // The last answer's body.
  const std::string& answer() const { return answer_; }

 private:
  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::string answer_;
};

}  // namespace vantry::bench
