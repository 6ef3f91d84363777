/*
 * Produces the text pieces of the system prompt and turns attached images into data URLs.
 * resolved_workspace_text feeds identity_text, bootstrap_text reads a fixed list of workspace
 * files, and join_parts combines whatever parts the caller collected. For media, mime_type_for
 * decides from the extension alone whether a file is an image; only then does image_data_url read
 * the file and wrap the output of base64_encode.
 */
#include "context/prompt.hpp"

#include <openssl/evp.h>

#include <climits>
#include <cstdlib>

#include "common/fs.hpp"
#include "common/regular_file.hpp"
#include "common/text.hpp"

namespace tovik::context {

namespace {

// The files are read in this order, so their sections appear in the prompt in this order. A
// missing or unreadable file is simply left out.
constexpr const char* kBootstrapFiles[] = {"AGENTS.md", "SOUL.md", "USER.md", "TOOLS.md",
                                           "IDENTITY.md"};

constexpr std::string_view kPartSeparator = "\n\n---\n\n";

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};
constexpr MimeEntry kImageTypes[] = {
    {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},   {"png", "image/png"}, {"gif", "image/gif"},
    {"webp", "image/webp"}, {"svg", "image/svg+xml"}, {"bmp", "image/bmp"}, {"ico", "image/x-icon"},
};
constexpr std::string_view kOctetStream = "application/octet-stream";

}  // namespace

std::string resolved_workspace_text(const std::string& workspace) {
  // c_str would cut a path with an embedded NUL short, so such a path skips realpath and is used
  // as given.
  if (!fs::contains_nul(workspace)) {
    // realpath with a null buffer allocates its result with malloc, hence the free. On failure,
    // for example a missing directory, the given path is used instead.
    if (char* real = ::realpath(workspace.c_str(), nullptr)) {
      std::string out = text::decode_lossy(real);
      std::free(real);
      return out;
    }
  }
  return text::decode_lossy(workspace);
}

std::string identity_text(std::string_view now, std::string_view ws) {
  std::string out;
  // The workspace text is inserted five times below, hence 5 * ws.size() on top of the fixed text.
  out.reserve(1100 + 5 * ws.size());
  out += "# tovik \xF0\x9F\x90\x88\n\n";
  out +=
      "You are tovik, a helpful AI assistant. You have access to tools that allow you to:\n"
      "- Read, write, and edit files\n"
      "- Execute shell commands\n"
      "- Search the web and fetch web pages\n"
      "- Send messages to users on chat channels\n"
      "- Spawn subagents for complex background tasks\n"
      "\n"
      "## Current Time\n";
  out += now;
  out += "\n\n## Workspace\nYour workspace is at: ";
  out += ws;
  out += "\n- Memory files: ";
  out += ws;
  out += "/memory/MEMORY.md\n- Daily notes: ";
  out += ws;
  out += "/memory/YYYY-MM-DD.md\n- Custom skills: ";
  out += ws;
  out += "/skills/{skill-name}/SKILL.md\n\n";
  out +=
      "IMPORTANT: When responding to direct questions or conversations, reply directly with "
      "your text response.\n"
      "Only use the 'message' tool when you need to send a message to a specific chat channel "
      "(like WhatsApp).\n"
      "For normal conversation, just respond with text - do not call the message tool.\n"
      "\n"
      "Always be helpful, accurate, and concise. When using tools, explain what you're doing.\n"
      "When remembering something, write to ";
  out += ws;
  out += "/memory/MEMORY.md";
  return out;
}

std::string bootstrap_text(const std::string& workspace) {
  std::string out;
  for (const char* name : kBootstrapFiles) {
    Result<std::string> content = fs::read_regular_file(fs::join(workspace, name), true);
    if (!content) continue;
    // The "\n\n" goes only between sections. For example, with AGENTS.md holding A and USER.md
    // holding U, the result is "## AGENTS.md\n\nA\n\n## USER.md\n\nU".
    if (!out.empty()) out += "\n\n";
    out += "## ";
    out += name;
    out += "\n\n";
    out += *content;
  }
  return out;
}

std::string join_parts(const std::vector<std::string>& parts) {
  std::string out;
  size_t size = 0;
  // This reserves one separator per part, one more than the join needs. An empty list gives an
  // empty string.
  for (const std::string& p : parts) size += p.size() + kPartSeparator.size();
  out.reserve(size);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kPartSeparator;
    out += parts[i];
  }
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  const size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  // For example, "photo.JPG" gives "JPG", which is lowered to "jpg" and maps to image/jpeg.
  // "README" has no dot, so the whole name is the extension; at six characters it gives
  // octet-stream.
  if (ext.size() > 4) return kOctetStream;  // longer than every known extension
  const std::string lower = text::to_lower_full(ext);
  for (const MimeEntry& e : kImageTypes) {
    if (lower == e.extension) return e.type;
  }
  return kOctetStream;
}

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length: encode in blocks of whole 3-byte groups. Blocks are
  // small enough that ordinary images already take more than one (the joining is exercised).
  constexpr size_t kBlock = 3 * (size_t{1} << 16);
  // There is room for 4 characters per started 3-byte group, plus the NUL that EVP_EncodeBlock
  // appends. For example, 5 bytes give 2 * 4 + 1 = 9.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  size_t written = 0;
  while (!bytes.empty()) {
    // kBlock is a multiple of 3, so only the final block can produce '=' padding and the pieces
    // join into one valid encoding. Each call overwrites the NUL left by the previous block.
    const size_t n = std::min(bytes.size(), kBlock);
    written += static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n)));
    bytes.remove_prefix(n);
  }
  out.resize(written);  // drops the terminating NUL EVP_EncodeBlock writes
  return out;
}

std::optional<std::string> image_data_url(const std::string& path) {
  const std::string_view mime = mime_type_for(path);
  // Non-image extensions return before the file is touched, so such paths are never read.
  if (mime.substr(0, 6) != "image/") return std::nullopt;
  Result<std::string> bytes = fs::read_regular_file(path, false);
  if (!bytes) return std::nullopt;
  std::string url = "data:";
  url += mime;
  url += ";base64,";
  url += base64_encode(*bytes);
  return url;
}

}  // namespace tovik::context
