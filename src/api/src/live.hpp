// The client's live check-ins: libcurl's multi interface, driven through its
// socket callback, so that the descriptors it waits on and its next time
// limit are handed to the caller's loop. The same handle settings,
// callbacks and failure rules as a blocking exchange; the connection lives
// in the multi handle's cache, kept between scans like a pooled handle's.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "exchange.hpp"

namespace vantry {

class ApiClient::Live final : public LiveCheckins {
 public:
  explicit Live(wire::Endpoint& endpoint) : endpoint_(endpoint) {}
  ~Live() override;
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  void start(const std::string& chipCode,
             const std::string& scannedAt,
             const std::string& key,
             Done done) override;
  bool answering(const std::string& key) const override;
  std::optional<TimePoint> want(std::vector<pollfd>& fds) override;
  void ready(const std::vector<pollfd>& fds) override;

 private:
  struct Transfer {
    std::string body;
    std::string key;
    wire::EasyHandle handle;
    wire::Exchange ex;
    Done done;
    std::optional<Result<CheckinResponse>> result;  // once it has ended
  };

  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) noexcept;
  void act(curl_socket_t fd, int mask);
  void end(Transfer& t, CURLcode rc);

  wire::Endpoint& endpoint_;
  wire::MultiHandle multi_;
  std::map<curl_socket_t, int> sockets_;  // what libcurl waits for on each
  std::optional<TimePoint> due_;          // libcurl's next time limit
  std::vector<std::unique_ptr<Transfer>> running_;
  std::vector<std::unique_ptr<Transfer>> ended_;
  wire::EasyHandle idle_;
};

}  // namespace vantry
