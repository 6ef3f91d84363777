#include "tools/web/html_convert.hpp"

#include <cstring>

#include "common/text.hpp"
#include "tools/web/entities.hpp"
#include "tools/web/html_scan.hpp"

namespace tovik::web {
namespace {

using scan::npos;

size_t find_byte(std::string_view text, size_t from, char c) {
  if (from >= text.size()) return npos;
  if (text[from] == c) return from;
  const void* p = std::memchr(text.data() + from, c, text.size() - from);
  return p == nullptr ? npos : static_cast<size_t>(static_cast<const char*>(p) - text.data());
}

// Builds the rewritten text: unchanged stretches are copied in one piece.
class Rewriter {
 public:
  explicit Rewriter(std::string_view text) : text_(text) { out_.reserve(text.size()); }
  // Copies the text up to `start`, then lets the caller append the replacement.
  std::string& replace(size_t start, size_t end) {
    out_.append(text_.substr(copied_, start - copied_));
    copied_ = end;
    return out_;
  }
  std::string finish() && {
    out_.append(text_.substr(copied_));
    return std::move(out_);
  }

 private:
  std::string_view text_;
  std::string out_;
  size_t copied_ = 0;
};

// "(?is)<script[\s\S]*?</script>" and the same for style: the first opening decides, as a
// later one cannot find a closing tag the first did not.
std::string remove_elements(std::string_view text, std::string_view open, std::string_view close) {
  Rewriter out(text);
  size_t pos = 0;
  while (true) {
    const scan::Found opening = scan::find_folded(text, pos, open);
    if (opening.pos == npos) break;
    const scan::Found closing = scan::find_folded(text, opening.pos + opening.len, close);
    if (closing.pos == npos) break;
    pos = closing.pos + closing.len;
    out.replace(opening.pos, pos);
  }
  return std::move(out).finish();
}

// "<[^>]+>": from a "<" to the next ">", with at least one character between.
std::string remove_tags(std::string_view text) {
  Rewriter out(text);
  size_t pos = 0;
  while (true) {
    const size_t lt = find_byte(text, pos, '<');
    if (lt == npos) break;
    const size_t gt = find_byte(text, lt + 1, '>');
    if (gt == npos) break;  // no later "<" has a ">" after it either
    if (gt == lt + 1) {
      pos = lt + 1;  // "<>" is not a tag
      continue;
    }
    pos = gt + 1;
    out.replace(lt, pos);
  }
  return std::move(out).finish();
}

std::string_view slice(std::string_view text, size_t begin, size_t end) {
  return text.substr(begin, end - begin);
}

std::string rewrite_links(std::string_view text) {
  Rewriter out(text);
  scan::LinkFinder finder(text);
  size_t pos = 0;
  while (std::optional<scan::Link> link = finder.next(pos)) {
    std::string& o = out.replace(link->start, link->end);
    o += '[';
    o += strip_tags(slice(text, link->text_start, link->text_end));
    o += "](";
    o += slice(text, link->address_start, link->address_end);
    o += ')';
    pos = link->end;
  }
  return std::move(out).finish();
}

// Bit n set when "<hn" (any case) occurs in the text: a heading pass for a level that
// cannot match is skipped.
unsigned heading_levels_in(std::string_view text) {
  unsigned levels = 0;
  for (size_t lt = find_byte(text, 0, '<'); lt != npos; lt = find_byte(text, lt + 1, '<'))
    if (lt + 2 < text.size() && (text[lt + 1] | 0x20) == 'h' && text[lt + 2] >= '1' &&
        text[lt + 2] <= '6')
      levels |= 1u << (text[lt + 2] - '0');
  return levels;
}

// `levels` gains the levels that the inserted heading texts bring (decoded "&lt;h2" etc.).
std::string rewrite_headings(std::string_view text, int level, unsigned& levels) {
  const char digit = static_cast<char>('0' + level);
  const std::string open = std::string("<h") + digit;
  const std::string close = std::string("</h") + digit + ">";
  Rewriter out(text);
  size_t pos = 0;
  while (std::optional<scan::Element> e = scan::find_element(text, pos, open, close)) {
    std::string& o = out.replace(e->start, e->end);
    o += '\n';
    o.append(static_cast<size_t>(level), '#');
    o += ' ';
    const std::string heading = strip_tags(slice(text, e->content_start, e->content_end));
    levels |= heading_levels_in(heading);
    o += heading;
    o += '\n';
    pos = e->end;
  }
  return std::move(out).finish();
}

std::string rewrite_list_items(std::string_view text) {
  Rewriter out(text);
  size_t pos = 0;
  while (std::optional<scan::Element> e = scan::find_element(text, pos, "<li", "</li>")) {
    std::string& o = out.replace(e->start, e->end);
    o += "\n- ";
    o += strip_tags(slice(text, e->content_start, e->content_end));
    pos = e->end;
  }
  return std::move(out).finish();
}

// "(?i)</(p|div|section|article)>" becomes two line feeds and "(?i)<(br|hr)\s*/?>" one;
// the two patterns never overlap, so one pass does both.
std::string rewrite_block_ends_and_breaks(std::string_view text, bool block_ends, bool breaks) {
  Rewriter out(text);
  for (size_t lt = find_byte(text, 0, '<'); lt != npos; lt = find_byte(text, lt + 1, '<')) {
    if (block_ends && lt + 1 < text.size() && text[lt + 1] == '/') {
      for (const std::string_view name : {"</p>", "</div>", "</section>", "</article>"}) {
        if (const size_t len = scan::match_folded(text, lt, name)) {
          out.replace(lt, lt + len) += "\n\n";
          lt += len - 1;
          break;
        }
      }
      continue;
    }
    if (!breaks || lt + 2 >= text.size() || (text[lt + 2] | 0x20) != 'r' ||
        (scan::match_folded(text, lt, "<br") == 0 && scan::match_folded(text, lt, "<hr") == 0))
      continue;
    size_t i = lt + 3;
    while (const size_t space = scan::white_space_length(text, i)) i += space;
    if (i < text.size() && text[i] == '/') ++i;
    if (i < text.size() && text[i] == '>') {
      out.replace(lt, i + 1) += '\n';
      lt = i;
    }
  }
  return std::move(out).finish();
}

// "[ \t]+" becomes one space, then "\n{3,}" becomes two line feeds.
std::string collapse_spaces_and_line_feeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) ++i;
      out += ' ';
    } else if (c == '\n') {
      size_t run = 1;
      while (i + run < text.size() && text[i + run] == '\n') ++run;
      out.append(run >= 3 ? 2 : run, '\n');
      i += run - 1;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string strip_tags(std::string_view html) {
  std::string text = remove_elements(html, "<script", "</script>");
  text = remove_elements(text, "<style", "</style>");
  text = remove_tags(text);
  return decode_references(text);
}

std::string html_to_markdown(std::string_view html) {
  std::string text = rewrite_links(html);
  unsigned levels = heading_levels_in(text);
  for (int level = 1; level <= 6; ++level)
    if (levels & (1u << level)) text = rewrite_headings(text, level, levels);
  text = rewrite_list_items(text);
  text = rewrite_block_ends_and_breaks(text, true, false);
  text = rewrite_block_ends_and_breaks(text, false, true);
  text = strip_tags(text);
  text = collapse_spaces_and_line_feeds(text);
  return std::string(text::trim(text));
}

std::optional<std::string> find_title(std::string_view html) {
  const std::optional<scan::Element> e = scan::find_element(html, 0, "<title", "</title>");
  if (!e) return std::nullopt;
  return std::string(slice(html, e->content_start, e->content_end));
}

}  // namespace tovik::web
