// The frame both providers' streams share: items wait in a queue that
// start() (the first next()) and read_more() fill, one exchange at a time.
// An error ends the reply with the key scrubbed from its text; ending
// drops the exchange at once, so the endpoint sees the client leave.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/http_client.h"
#include "providers/chat.h"
#include "providers/settings.h"

namespace tavrin::providers {

class QueuedStream : public ChatStream {
 public:
  std::optional<StreamItem> next() final {
    while (true) {
      if (!queue_.empty()) {
        StreamItem item = std::move(queue_.front());
        queue_.pop_front();
        return item;
      }
      switch (phase_) {
        case Phase::kEnded:
          return std::nullopt;
        case Phase::kNotStarted:
          phase_ = Phase::kReading;
          start();
          break;
        case Phase::kReading:
          read_more();
          break;
      }
    }
  }

 protected:
  explicit QueuedStream(std::string key) : key_(std::move(key)) {}

  // Sends the request (and may queue items or end the stream).
  virtual void start() = 0;
  // Queues at least one item, reads more of the reply, or ends the stream.
  virtual void read_more() = 0;

  void end() {
    phase_ = Phase::kEnded;
    exchange_.reset();
  }
  void end_with(ProviderError error) {
    error.message = scrub_secret(std::move(error.message), key_);
    queue_.push_back(std::move(error));
    end();
  }

  const std::string key_;
  std::deque<StreamItem> queue_;
  std::unique_ptr<platform::HttpExchange> exchange_;

 private:
  enum class Phase { kNotStarted, kReading, kEnded };
  Phase phase_ = Phase::kNotStarted;
};

}  // namespace tavrin::providers
