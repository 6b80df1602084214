// The lines' cards of the SIM server, from the command line or a file.
#include "tools/common/card_map.h"

#include <ctype.h>
#include <stdio.h>

#include "tools/common/args.h"

namespace vt {

namespace {

// Returns a view into the caller's text, valid only as long as that text is. The casts matter
// because isspace() is undefined for negative char values.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isspace((unsigned char)s.front())) s.remove_prefix(1);
  while (!s.empty() && isspace((unsigned char)s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = (char)tolower((unsigned char)c);
  return out;
}

}  // namespace

// Both keywords must be in lower case. "pcsc: Reader 1 " gives the reader "Reader 1", while
// "pcsc:" with nothing after it is refused.
std::optional<CardChoice> parse_card_choice(std::string_view text) {
  text = trimmed(text);
  CardChoice choice;
  if (text == "virtual") return choice;
  constexpr std::string_view kPcsc = "pcsc:";
  // substr() stops at the end of a short text, so this comparison needs no length check.
  if (text.substr(0, kPcsc.size()) != kPcsc) return std::nullopt;
  std::string_view part = trimmed(text.substr(kPcsc.size()));
  if (part.empty()) return std::nullopt;
  choice.kind = CardChoice::kPcsc;
  choice.reader = std::string(part);
  return choice;
}

// On failure *error is set and the map stays as it was.
bool add_card_entry(std::string_view text, std::map<int32_t, CardChoice> &map, std::string *error) {
  // Only the first equals sign separates, so a reader name may contain others.
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    *error = "\"" + std::string(text) + "\" is not ID=virtual or ID=pcsc:READER";
    return false;
  }
  std::string id_text(trimmed(text.substr(0, eq)));
  std::optional<long long> id = parse_int(id_text);
  if (!id || *id < INT32_MIN || *id > INT32_MAX) {
    *error = "\"" + id_text + "\" is not a line id";
    return false;
  }
  std::optional<CardChoice> choice = parse_card_choice(text.substr(eq + 1));
  if (!choice) {
    *error = "line " + id_text + ": \"" + std::string(trimmed(text.substr(eq + 1))) +
             "\" is neither virtual nor pcsc:READER";
    return false;
  }
  // emplace() does not overwrite: the first card of a line stays, and the second entry is
  // reported.
  if (!map.emplace((int32_t)*id, *choice).second) {
    *error = "line " + id_text + " is given a card twice";
    return false;
  }
  return true;
}

// Stops at the first bad line; the entries read before it remain in the map, so a caller must go
// by the result.
bool read_card_file(const std::string &path, std::map<int32_t, CardChoice> &map,
                    std::string *error) {
  FILE *f = fopen(path.c_str(), "r");
  if (!f) {
    char buf[256];
    snprintf(buf, sizeof buf, "cannot read %s: %m", path.c_str());
    *error = buf;
    return false;
  }
  char buf[1024];
  int n = 0;
  bool ok = true;
  while (ok && fgets(buf, sizeof buf, f)) {
    // Blank lines and comments count too, so that the number in a message is the line's place in
    // the file.
    n++;
    std::string_view line = trimmed(buf);
    if (line.empty() || line.front() == '#') continue;
    std::string why;
    if (!add_card_entry(line, map, &why)) {
      *error = path + ":" + std::to_string(n) + ": " + why;
      ok = false;
    }
  }
  fclose(f);
  return ok;
}

// On kMany, found holds all the candidates, for the caller to name them.
ReaderMatch match_reader(std::string_view part, const std::vector<std::string> &readers,
                         std::vector<std::string> *found) {
  found->clear();
  // A whole name wins before parts are tried. With "Reader 1" and "Reader 10" present, asking for
  // "Reader 1" would otherwise match both and the first could never be chosen.
  for (const std::string &r : readers) {
    if (r == part) {
      found->assign(1, r);
      return ReaderMatch::kOne;
    }
  }
  // Parts are compared without regard to case: "reader 10" finds "Reader 10".
  std::string want = lower(part);
  for (const std::string &r : readers)
    if (lower(r).find(want) != std::string::npos) found->push_back(r);
  if (found->empty()) return ReaderMatch::kNone;
  return found->size() == 1 ? ReaderMatch::kOne : ReaderMatch::kMany;
}

// Two names A and B give "A", "B"; no names give an empty string.
std::string quoted_list(const std::vector<std::string> &names) {
  std::string out;
  for (const std::string &n : names) out += (out.empty() ? "\"" : ", \"") + n + "\"";
  return out;
}

}  // namespace vt
