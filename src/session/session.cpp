// Session records: file name stems, and the lenient reading of session file lines.
#include "session/session.hpp"

#include <simdjson.h>

#include <cstdint>
#include <stdexcept>
#include <unordered_map>

#include "common/json_dom.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace tovik::session {

static_assert(kParsePadding >= simdjson::SIMDJSON_PADDING);

namespace {

namespace dom = simdjson::dom;

constexpr std::string_view kRole = "role";
constexpr std::string_view kContent = "content";
constexpr std::string_view kTimestamp = "timestamp";
constexpr std::string_view kType = "_type";

// Keeps the first position of every key with the value of its last occurrence, as a JSON
// object with repeated members reads. Lines with many members use an index so that a hostile
// line cannot make loading quadratic.
void dedupe_extras(Extras& extras) {
  const size_t n = extras.size();
  if (n < 2) return;
  // Few fields (the usual case): compare pairwise and mark drops in a bit mask, so a line
  // without repeated members costs no allocation.
  if (n <= 32) {
    uint32_t drop = 0;
    for (size_t i = 1; i < n; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (!(drop >> j & 1) && extras[j].first == extras[i].first) {
          extras[j].second = std::move(extras[i].second);
          drop |= uint32_t(1) << i;
          break;
        }
      }
    }
    if (drop == 0) return;
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!(drop >> i & 1)) {
        if (out != i) extras[out] = std::move(extras[i]);
        ++out;
      }
    }
    extras.resize(out);
    return;
  }
  std::vector<bool> drop(n, false);
  bool any = false;
  std::unordered_map<std::string_view, size_t> first;
  first.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto [it, inserted] = first.try_emplace(extras[i].first, i);
    if (!inserted) {
      extras[it->second].second = std::move(extras[i].second);
      drop[i] = any = true;
    }
  }
  if (!any) return;
  Extras kept;
  kept.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!drop[i]) kept.push_back(std::move(extras[i]));
  }
  extras = std::move(kept);
}

// ---- records from the DOM parser (the fast path) -----------------------------------------

// Nesting is bounded by the parser's depth limit, so the recursion is too.
bool to_value(dom::element el, json::Value& out) {
  Result<json::Value> value = json::from_dom(el);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

bool take_metadata_members(dom::element el, json::Object& metadata) {
  dom::object obj;
  if (el.get_object().get(obj) != simdjson::SUCCESS) return true;  // not an object: ignored
  for (dom::key_value_pair kv : obj) {
    json::Value v;
    if (!to_value(kv.value, v)) return false;
    metadata.insert_or_assign(std::string(kv.key), std::move(v));
  }
  return true;
}

// One parsed line into `acc`; false when the line is not a valid record. With `keep` set, a
// message record is checked only (its members cannot fail to convert) and its text kept.
bool take_record(dom::element root, Loaded& acc, std::string_view keep = {}) {
  dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return false;
  // Repeated members: the last occurrence counts, as everywhere else in our JSON reading.
  dom::element type, role, content, timestamp, meta, created;
  bool has_type = false, has_role = false, has_content = false, has_timestamp = false;
  bool has_meta = false, has_created = false;
  size_t others = 0;
  for (dom::key_value_pair kv : obj) {
    if (kv.key == kType) type = kv.value, has_type = true;
    if (kv.key == kRole) {
      role = kv.value, has_role = true;
    } else if (kv.key == kContent) {
      content = kv.value, has_content = true;
    } else if (kv.key == kTimestamp) {
      timestamp = kv.value, has_timestamp = true;
    } else {
      ++others;
      if (kv.key == "metadata") meta = kv.value, has_meta = true;
      if (kv.key == "created_at") created = kv.value, has_created = true;
    }
  }
  if (has_type && type.is_string() && std::string_view(type) == "metadata") {
    if (has_meta && !take_metadata_members(meta, acc.metadata)) return false;
    acc.saw_metadata = true;
    acc.has_created_at = has_created && created.is_string();
    acc.created_at = acc.has_created_at ? std::string(std::string_view(created)) : std::string();
    return true;
  }
  if (!has_role || !has_content || !has_timestamp || !role.is_string() || !content.is_string() ||
      !timestamp.is_string()) {
    return false;
  }
  if (keep.data() != nullptr) {
    acc.pending.push_back(PendingLine{keep, nullptr});
    return true;
  }
  auto msg = std::make_shared<Message>();
  msg->role = std::string_view(role);
  msg->content = std::string_view(content);
  msg->timestamp = std::string_view(timestamp);
  if (others > 0) {
    msg->extra.reserve(others);
    for (dom::key_value_pair kv : obj) {
      if (kv.key == kRole || kv.key == kContent || kv.key == kTimestamp) continue;
      json::Value v;
      if (!to_value(kv.value, v)) return false;
      msg->extra.emplace_back(std::string(kv.key), std::move(v));
    }
    dedupe_extras(msg->extra);
  }
  acc.messages.push_back(std::move(msg));
  return true;
}

}  // namespace

std::string now_timestamp() {
  return timefmt::utc_timestamp_now();
}

std::string safe_key(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    switch (c) {
      case ':':
      case '<':
      case '>':
      case '"':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
        c = '_';
        break;
      default:
        break;
    }
  }
  return std::string(text::trim(out));
}

const std::vector<MessagePtr>& LazyMessages::get() const {
  std::call_once(once_, [this] {
    // The lines were checked when they were read: they parse, and as message records.
    dom::parser parser;
    Loaded acc;
    decoded_.reserve(lines_.size());
    for (PendingLine& line : lines_) {
      dom::element root;
      if (line.ready == nullptr &&
          parser.parse(line.text.data(), line.text.size(), false).get(root) == simdjson::SUCCESS &&
          take_record(root, acc) && acc.messages.size() == 1) {
        line.ready = std::move(acc.messages.back());
        acc.messages.clear();
      }
      if (line.ready == nullptr) throw std::logic_error("a checked session line failed to decode");
      decoded_.push_back(std::move(line.ready));
    }
    lines_ = {};
    buffers_ = {};
  });
  return decoded_;
}

const std::vector<MessagePtr>& messages_of(const SessionData& s) {
  return s.from_file != nullptr ? s.from_file->get() : s.messages;
}

void decode_messages(SessionData& s) {
  if (s.from_file == nullptr) return;
  std::vector<MessagePtr> all = s.from_file->get();
  all.insert(all.end(), s.messages.begin(), s.messages.end());
  s.messages = std::move(all);
  s.from_file.reset();
}

namespace {

Loaded malformed() {
  Loaded l;
  l.status = LoadStatus::Malformed;
  return l;
}

// Surrounding white space of a line: ASCII is trimmed here; a line that still begins or ends
// with a non-ASCII byte goes through the Unicode trim.
std::string_view trim_line(std::string_view raw) {
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = raw.size();
  while (b < e && ascii_space(raw[b])) ++b;
  while (e > b && ascii_space(raw[e - 1])) --e;
  std::string_view line = raw.substr(b, e - b);
  if (!line.empty() && (static_cast<unsigned char>(line.front()) >= 0x80 ||
                        static_cast<unsigned char>(line.back()) >= 0x80)) {
    line = text::trim(line);
  }
  return line;
}

}  // namespace

struct LineReader::Parser {
  dom::parser dom;
};

LineReader::LineReader() : parser_(std::make_unique<Parser>()) {}
LineReader::~LineReader() = default;

bool LineReader::feed(std::string_view raw) {
  if (acc_.status == LoadStatus::Malformed) return false;
  // The parser validates UTF-8 itself; lines with non-ASCII ends are checked before the
  // Unicode trim, which expects valid text.
  const bool ascii_ends = raw.empty() || (static_cast<unsigned char>(raw.front()) < 0x80 &&
                                          static_cast<unsigned char>(raw.back()) < 0x80);
  if (!ascii_ends && !simdjson::validate_utf8(raw.data(), raw.size())) {
    acc_.status = LoadStatus::Lossy;  // a line that cannot be read is skipped
    return true;
  }
  std::string_view line = trim_line(raw);
  if (line.empty()) return true;
  dom::element root;
  bool ok;
  if (parser_->dom.parse(line.data(), line.size(), false).get(root) == simdjson::SUCCESS) {
    ok = take_record(root, acc_, keep_lines_ ? line : std::string_view{});
  } else if (!simdjson::validate_utf8(line.data(), line.size())) {
    acc_.status = LoadStatus::Lossy;
    return true;
  } else {
    // Lines the parser refuses but our reader takes (integers beyond 64 bits, read as
    // doubles), or bad JSON. The rewritten line goes through the same record reading, so its
    // fields keep their file order.
    std::string rewritten;
    ok = json::rewrite_big_integers(line, rewritten) &&
         parser_->dom.parse(rewritten).get(root) == simdjson::SUCCESS && take_record(root, acc_);
    if (ok && keep_lines_ && acc_.messages.size() == 1) {  // kept in order with the others
      acc_.pending.push_back(PendingLine{{}, std::move(acc_.messages.back())});
      acc_.messages.clear();
    }
  }
  if (!ok) acc_ = malformed();
  return ok;
}

Loaded LineReader::finish() {
  return std::move(acc_);
}

Loaded parse_session_text(std::string_view text) {
  LineReader reader;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (!reader.feed(text.substr(pos, end - pos))) break;
    pos = end + 1;
  }
  return reader.finish();
}

void append_part(Loaded& whole, Loaded&& part) {
  if (whole.status == LoadStatus::Malformed) return;
  if (part.status != LoadStatus::Loaded) {
    whole.status = part.status;
    if (part.status == LoadStatus::Malformed) {
      whole = malformed();
      return;
    }
  }
  whole.messages.insert(whole.messages.end(), std::make_move_iterator(part.messages.begin()),
                        std::make_move_iterator(part.messages.end()));
  whole.pending.insert(whole.pending.end(), part.pending.begin(), part.pending.end());
  whole.buffers.insert(whole.buffers.end(), std::make_move_iterator(part.buffers.begin()),
                       std::make_move_iterator(part.buffers.end()));
  for (auto& [k, v] : part.metadata) whole.metadata.insert_or_assign(k, std::move(v));
  if (part.saw_metadata) {
    whole.saw_metadata = true;
    whole.has_created_at = part.has_created_at;
    whole.created_at = std::move(part.created_at);
  }
}

bool parse_header_line(std::string_view line, ListedHeader& out) {
  Result<json::Value> parsed = json::parse(line);
  if (!parsed) return false;
  const json::Value& value = *parsed;
  const json::Value* type = value.find(kType);
  if (type == nullptr || !type->is_string() || type->as_string() != "metadata") return false;
  const json::Value* created = value.find("created_at");
  const json::Value* updated = value.find("updated_at");
  out.created_at = created != nullptr && created->is_string() ? created->as_string() : "";
  out.updated_at = updated != nullptr && updated->is_string() ? updated->as_string() : "";
  return true;
}

}  // namespace tovik::session
