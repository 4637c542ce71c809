// Shared helpers of the provider tests: settings whose retry pauses are
// recorded instead of spent, and a reader that drains a stream.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "providers/chat.h"
#include "providers/settings.h"

namespace tavrin::providers::testing {

struct Pauses {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::chrono::milliseconds> taken() {
    std::lock_guard<std::mutex> lock(mu);
    return waits;
  }
};

// Short time-outs, no public endpoint reachable by accident, pauses
// recorded in `pauses` (when given) and skipped.
inline std::shared_ptr<ProviderSettings> test_settings(std::shared_ptr<Pauses> pauses = nullptr) {
  auto s = std::make_shared<ProviderSettings>();
  s->http.connect_timeout = std::chrono::seconds(5);
  s->http.timeout = std::chrono::seconds(20);
  s->http.idle_timeout = std::chrono::seconds(0);
  s->openai_base_url = "http://127.0.0.1:9/v1";
  s->gemini_base_url = "http://127.0.0.1:9";
  s->openai_env_key = [] { return std::string("ENV-KEY-1234"); };
  s->pause = [pauses](std::chrono::milliseconds d, const platform::CancelToken& cancel) {
    if (pauses) {
      std::lock_guard<std::mutex> lock(pauses->mu);
      pauses->waits.push_back(d);
    }
    return !cancel.cancelled();
  };
  return s;
}

struct Drained {
  std::vector<StreamEvent> events;
  std::optional<ProviderError> error;
  size_t items_after_error = 0;
};

inline Drained drain(ChatStream& stream) {
  Drained out;
  while (auto item = stream.next()) {
    if (out.error) {
      ++out.items_after_error;
      continue;
    }
    if (auto* e = std::get_if<ProviderError>(&*item)) {
      out.error = *e;
    } else {
      out.events.push_back(std::get<StreamEvent>(*item));
    }
  }
  return out;
}

}  // namespace tavrin::providers::testing
