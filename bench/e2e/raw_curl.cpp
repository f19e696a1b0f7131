/*
 * Configures one libcurl handle up front, then sends every body through it, so later posts can
 * reuse the connection; a callback gathers each reply into answer_.
 */
#include "raw_curl.hpp"

namespace vantry::bench {
namespace {

size_t collect(char* data, size_t size, size_t count, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * count);
  return size * count;
}

}  // namespace

RawCurl::RawCurl(const std::string& url) : url_(url) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  handle_ = curl_easy_init();
  headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
  headers_ = curl_slist_append(headers_, "Accept: application/json");
  // A header with no value is removed, so libcurl won't hold back a large body waiting for 100
  // Continue.
  headers_ = curl_slist_append(headers_, "Expect:");
  curl_easy_setopt(handle_, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(handle_, CURLOPT_USERNAME, "door");
  curl_easy_setopt(handle_, CURLOPT_PASSWORD, "secret");
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle_, CURLOPT_PROXY, "");
  curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, 10'000L);
  curl_easy_setopt(handle_, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &answer_);
}

RawCurl::~RawCurl() {
  curl_easy_cleanup(handle_);
  // The handle only points at this list, so it goes first.
  curl_slist_free_all(headers_);
}

bool RawCurl::post(const std::string& body) {
  answer_.clear();
  // Must precede COPYPOSTFIELDS, which copies at once and would otherwise stop at the first NUL.
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle_, CURLOPT_COPYPOSTFIELDS, body.c_str());
  // An HTTP 500 still yields true; only transfer failures give false.
  return curl_easy_perform(handle_) == CURLE_OK;
}

}  // namespace vantry::bench
