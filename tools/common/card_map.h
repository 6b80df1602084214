// Which card serves which line of the SIM server: the line id as it comes
// in the datagrams, mapped to "virtual" or "pcsc:<part of a reader name>".
// Given on the command line ("--card 101=pcsc:Gemalto") or in a file of
// such lines ("#" starts a comment line, blank lines are skipped).
#ifndef VOK_TOOLS_CARD_MAP_H
#define VOK_TOOLS_CARD_MAP_H

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

struct CardChoice {
  enum Kind { kVirtual, kPcsc } kind = kVirtual;
  std::string reader;  // kPcsc: the part of the reader's name, as given
  std::string text() const { return kind == kVirtual ? "virtual" : "pcsc:" + reader; }
};

// "virtual" or "pcsc:<part>" (the part not empty; blanks inside it kept).
std::optional<CardChoice> parse_card_choice(std::string_view text);

// One "ID=CARD" entry (blanks around ID and CARD ignored) into `map`.
// False with a reason: not of that form, a bad id or card, an id given
// before.
bool add_card_entry(std::string_view text, std::map<int32_t, CardChoice> &map, std::string *error);

// Every entry of a file; the reason of a failure names the file and line.
bool read_card_file(const std::string &path, std::map<int32_t, CardChoice> &map,
                    std::string *error);

// The reader that `part` names: the one of that exact name, otherwise the
// one whose name holds `part` (letter case aside).  `found` gets the name
// of one, the candidates when there are several.
enum class ReaderMatch { kOne, kNone, kMany };
ReaderMatch match_reader(std::string_view part, const std::vector<std::string> &readers,
                         std::vector<std::string> *found);

// "\"A\", \"B\"" for messages.
std::string quoted_list(const std::vector<std::string> &names);

}  // namespace vt

#endif
