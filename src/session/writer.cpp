// Writing session files: the metadata record, then one compact line per message.
#include "session/session.hpp"

namespace tovik::session {
namespace {

void write_extras_and_close(std::string& out, const Extras& extras) {
  for (const auto& [k, v] : extras) {
    out.push_back(',');
    json::write_string(out, k);
    out.push_back(':');
    json::write(out, v);
  }
  out += "}\n";
}

}  // namespace

std::string serialize(const SessionData& s) {
  const std::vector<MessagePtr>& messages = messages_of(s);
  // Escapes rarely add much; reserving the plain size avoids most regrowth of a large text.
  size_t estimate = 160 + s.created_at.size() + s.updated_at.size();
  for (const MessagePtr& m : messages) {
    estimate +=
        48 + m->role.size() + m->content.size() + m->timestamp.size() + 24 * m->extra.size();
  }
  std::string out;
  out.reserve(estimate + estimate / 32);

  out += R"({"_type":"metadata","created_at":)";
  json::write_string(out, s.created_at);
  out += R"(,"updated_at":)";
  json::write_string(out, s.updated_at);
  out += R"(,"metadata":{)";
  bool first = true;
  for (const auto& [k, v] : s.metadata) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, k);
    out.push_back(':');
    json::write(out, v);
  }
  out += "}}\n";

  for (const MessagePtr& m : messages) {
    out += R"({"role":)";
    json::write_string(out, m->role);
    out += R"(,"content":)";
    json::write_string(out, m->content);
    out += R"(,"timestamp":)";
    json::write_string(out, m->timestamp);
    write_extras_and_close(out, m->extra);
  }
  return out;
}

}  // namespace tovik::session
