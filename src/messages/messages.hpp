// Chat message records carried between the host's channels and the agent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tovik::messages {

// A shared handle to a host object (a Python value): copies share the object, and the
// last handle to go releases it, whatever thread that happens on.
using PyValue = std::shared_ptr<void>;

// Hashing with a random seed per map, so iteration order is not the order keys were given
// and cannot be predicted by whoever chooses the keys.
struct SeededHash {
  SeededHash();
  size_t operator()(const std::string& key) const noexcept;
  uint64_t seed;
};
using Metadata = std::unordered_map<std::string, PyValue, SeededHash>;

struct InboundMessage {
  std::string channel;
  std::string sender_id;
  std::string chat_id;
  std::string content;
  std::vector<std::string> media;
  Metadata metadata;
  double timestamp = 0.0;

  // "{channel}:{chat_id}", the key of the conversation session.
  std::string session_key() const { return channel + ":" + chat_id; }
};

struct OutboundMessage {
  std::string channel;
  std::string chat_id;
  std::string content;
  std::vector<std::string> media;
  std::optional<std::string> reply_to;
  Metadata metadata;
};

}  // namespace tovik::messages
