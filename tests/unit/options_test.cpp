// Options: command line, configuration files, environment and queries.
// Runs in a private mount namespace so that /etc can be covered by a tmpfs
// for the system configuration file.
#include "lib/app/options.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/unit/ns_main.h"
#include "tests/unit/stderr_capture.h"
#include "tests/unit/test_ns.h"

namespace {

// The smallest table: one text option, then the closing row with a null name. That row's kind
// decides what happens to positional arguments. Kind 0 takes none, so the lenient parse warns
// about each one and the strict parse refuses it.
const struct app_option kServiceTable[] = {
    {"timeout", 't', nullptr, OPT_STRING, "timeout"},
    {nullptr, 0, nullptr, 0, nullptr},
};

// One row for each kind of option the tests exercise. Tests reach rows by position, [1] count, [3]
// ports, [4] names and [5] mode, so a new row belongs after those or the indexes must change with
// it. The third column names the environment variable that read_environment looks up.
const struct app_option kRichTable[] = {
    {"verbose", 'v', nullptr, OPT_FLAG, "verbose"},
    {"count", 'c', nullptr, OPT_INT, "count"},
    {"debug", 'd', nullptr, OPT_MULTI, "debug"},
    {"ports", 'p', nullptr, OPT_MULTI | OPT_INT, "ports"},
    {"names", 'n', nullptr, OPT_MULTI | OPT_STRING, "names"},
    {"mode", 'm', "OPTTEST_MODE", OPT_STRING, "mode"},
    {"level", 'l', "OPTTEST_LEVEL", OPT_MULTI, "level"},
    {"number", 0, "OPTTEST_NUMBER", OPT_INT, "number"},
    {"other", 0, nullptr, 5, "other kind below 0x80"},
    {nullptr, 0, nullptr, OPT_MULTI | OPT_STRING, nullptr},  // positionals collected
};

// Adds an OPT_CONFFILE option, whose value names the file read_config_files reads in place of the
// default ones.
const struct app_option kConfTable[] = {
    {"timeout", 't', nullptr, OPT_STRING, "timeout"},
    {"config", 'f', nullptr, OPT_CONFFILE, "config"},
    {nullptr, 0, nullptr, 0, nullptr},
};

// Builds an argv as main() would get it, with a program name at index 0, so an index returned by
// the parser counts from 1 for the first entry of args. The pointers are taken after the insert
// because inserting moves the strings. The strings die on return, yet tests read the values later,
// so the option store must hold its own copies.
int parse(const struct app_option *table, std::vector<std::string> args) {
  args.insert(args.begin(), "vok_module");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parse_cmdline((int)args.size(), argv.data(), table);
}

// Declared early because a flag test above the definition needs it. The default for name stands
// here and may not be repeated at the definition.
void read_text(const struct app_option *table, const std::string &text, const char *name = nullptr);

// Keeps "not given" (nullopt) apart from "given with empty text". Not for text lists: with flags 0
// app_getopt returns the address of their pointer array, not a string.
std::optional<std::string> text_of(const char *name) {
  const char *t = app_getopt(name, 0);
  if (t == nullptr) return std::nullopt;
  return std::string(t);
}

// Flag 1 makes app_getopt take an element index; an index past the end gives null, which ends the
// loop. A null name selects the collected positional arguments.
std::vector<std::string> list_of(const char *name) {
  std::vector<std::string> out;
  const char *t;
  for (int i = 0; (t = app_getopt(name, 1, i)) != nullptr; ++i) out.push_back(t);
  return out;
}

// Integer lists carry their length in front: {3, 1, 2, 3} stands for the values 1, 2, 3. Hence the
// copy runs from v + 1 to v + 1 + v[0].
std::vector<int> ints_of(const char *name) {
  const int *v = (const int *)app_getoptv(name);
  if (v == nullptr) return {};
  return std::vector<int>(v + 1, v + 1 + v[0]);
}

// Looks at the records themselves, since an option with an unusable value has a record but reads
// as null through app_getopt. The record for positional arguments has a null name, which strcmp
// must not see.
bool has_record(const char *name) {
  for (struct app_optval *r = app_optvals; r != nullptr; r = r->next) {
    if (r->name != nullptr && strcmp(r->name, name) == 0) return true;
  }
  return false;
}

// "  <func>(): options.cpp: <line>: <message>\n"
bool is_log_line(const std::string &line, const std::string &func, const std::string &message) {
  std::string head = "  " + func + "(): options.cpp: ";
  std::string tail = ": " + message + "\n";
  // With <= at least one character is left for the number, and the length passed to substr below
  // cannot wrap around.
  if (line.size() <= head.size() + tail.size()) return false;
  if (line.compare(0, head.size(), head) != 0) return false;
  if (line.compare(line.size() - tail.size(), tail.size(), tail) != 0) return false;
  std::string number = line.substr(head.size(), line.size() - head.size() - tail.size());
  return number.find_first_not_of("0123456789") == std::string::npos;
}

// The options live in one global list, app_optvals, which outlasts a test. The fixture empties it
// on both sides of a test and clears the environment variables named in kRichTable, so no value
// leaks from one test or from the caller's shell into another.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_optvals_free();
    const char *home = getenv("HOME");
    // Copied into a string because a later setenv or unsetenv of HOME may invalidate the pointer
    // from getenv.
    saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    unsetenv("OPTTEST_MODE");
    unsetenv("OPTTEST_LEVEL");
    unsetenv("OPTTEST_NUMBER");
  }
  void TearDown() override {
    app_optvals_free();
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1); else unsetenv("HOME");
  }
  // Empty when HOME was not set at the start; TearDown then unsets it instead of making it an
  // empty text.
  std::optional<std::string> saved_home_;
};

// One command line with the expected return value, the text of "timeout" afterwards (nullopt: not
// given) and the exact standard error output.
struct CmdCase {
  std::vector<std::string> args;
  int result;
  std::optional<std::string> timeout;
  std::string err;
};

// The result is 0 when all was read, -1 when an argument is missing, and otherwise the argv index
// of the unknown option: "-t 3 -x" gives 3. Parsing stops there, so "--timeout=1 --bogus
// --timeout=2" leaves "1". A long option does not take a following word that starts with a dash,
// except a lone "-", while a short one takes whatever follows. "--" makes just the next argument
// positional: in "-- a --timeout=5" the last word is an option again.
TEST_F(OptionsTest, ServiceCommandLine) {
  const std::string need_long = "option \"--timeout\" require an argument\n";
  const std::string need_short = "option \"-t\" require an argument\n";
  const std::string no_arg = "Warning: no argument needed!\n";
  const CmdCase cases[] = {
      {{"--timeout=30"}, 0, "30", ""},
      {{"--timeout", "30"}, 0, "30", ""},
      {{"-t", "30"}, 0, "30", ""},
      {{"--timeout"}, -1, std::nullopt, need_long},
      {{"--timeout", "-x"}, -1, std::nullopt, need_long},
      {{"--timeout", "-"}, 0, "-", ""},
      {{"--timeout="}, 0, "", ""},
      {{"-t"}, -1, std::nullopt, need_short},
      {{"-tx", "5"}, -1, std::nullopt, need_short},
      {{"-t", "-5"}, 0, "-5", ""},
      {{"-t", "--timeout=9"}, 0, "--timeout=9", ""},
      {{"--time=30"}, 1, std::nullopt, ""},
      {{"--Timeout=30"}, 1, std::nullopt, ""},
      {{"--timeout=30", "--timeout=40"}, 0, "40", ""},
      {{"-t", "1", "--timeout", "2"}, 0, "2", ""},
      {{"--timeout=1", "--bogus", "--timeout=2"}, 2, "1", ""},
      {{"-x", "-t", "3"}, 1, std::nullopt, ""},
      {{"-t", "3", "-x"}, 3, "3", ""},
      {{"positional"}, 0, std::nullopt, no_arg},
      {{"-"}, 0, std::nullopt, no_arg},
      {{"--", "--timeout=5"}, 0, std::nullopt, no_arg},
      {{"--", "a", "--timeout=5"}, 0, "5", no_arg},
      {{"--timeout=8", "--"}, 0, "8", ""},
      {{}, 0, std::nullopt, ""},
  };
  for (const CmdCase &c : cases) {
    std::string shown;
    for (const std::string &a : c.args) shown += "[" + a + "]";
    // Cases share the global list; without this a value from the case before would show up where
    // nullopt is expected.
    app_optvals_free();
    StderrCapture err;
    int r = parse(kServiceTable, c.args);
    std::string text = err.text();
    EXPECT_EQ(r, c.result) << shown;
    EXPECT_EQ(text_of("timeout"), c.timeout) << shown;
    EXPECT_EQ(text, c.err) << shown;
  }
}

// Takes args by reference, unlike parse, for two reasons: refusal.arg is compared after the
// return, so the strings must still exist, and the inserted program name makes args[i] line up
// with argv[i].
int parse_strict(const struct app_option *table, std::vector<std::string> &args,
                 struct cmdline_refusal *refusal) {
  args.insert(args.begin(), "vok_module");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parse_cmdline_strict((int)args.size(), argv.data(), table, refusal);
}

// Index 0 is the program name and can never be refused, which leaves 0 free to mean "none". letter
// is set for an unknown short option, positional for an unwanted plain argument.
struct StrictCase {
  const struct app_option *table;
  std::vector<std::string> args;
  int result;
  int index;        // of the refused argument (0: none)
  char letter;
  int positional;
  std::optional<std::string> timeout;  // kept from before the refusal
  std::string err;
};

// The strict parse refuses what the lenient one only warns about or stops
// at silently, and takes everything else alike.
TEST_F(OptionsTest, StrictCommandLine) {
  const std::string need_long = "option \"--timeout\" require an argument\n";
  const StrictCase cases[] = {
      {kServiceTable, {"--timeout=30"}, 0, 0, 0, 0, "30", ""},
      {kServiceTable, {"-t", "30", "--timeout", "31"}, 0, 0, 0, 0, "31", ""},
      {kServiceTable, {"--timeout=8", "--"}, 0, 0, 0, 0, "8", ""},
      {kServiceTable, {"--timeout"}, -1, 0, 0, 0, std::nullopt, need_long},
      {kServiceTable, {"--time=30"}, 1, 1, 0, 0, std::nullopt, ""},
      {kServiceTable, {"--timeout=1", "--bogus", "--timeout=2"}, 1, 2, 0, 0, "1", ""},
      {kServiceTable, {"-t", "3", "-x"}, 1, 3, 'x', 0, "3", ""},
      {kServiceTable, {"positional"}, 1, 1, 0, 1, std::nullopt, ""},
      {kServiceTable, {"-"}, 1, 1, 0, 1, std::nullopt, ""},
      {kServiceTable, {"-t", "4", "--", "--timeout=5"}, 1, 4, 0, 1, "4", ""},
      {kRichTable, {"-vz"}, 1, 1, 'z', 0, std::nullopt, ""},
      // A table that takes positional arguments still gets them.
      {kRichTable, {"a", "--", "-b"}, 0, 0, 0, 0, std::nullopt, ""},
  };
  for (const StrictCase &c : cases) {
    std::string shown;
    for (const std::string &a : c.args) shown += "[" + a + "]";
    app_optvals_free();
    std::vector<std::string> args = c.args;
    // Left uninitialised on purpose of the checks below: the parser has to fill in each field even
    // when it refuses nothing.
    struct cmdline_refusal refusal;
    StderrCapture err;
    int r = parse_strict(c.table, args, &refusal);
    EXPECT_EQ(r, c.result) << shown;
    EXPECT_EQ(err.text(), c.err) << shown;
    EXPECT_EQ(text_of("timeout"), c.timeout) << shown;
    EXPECT_EQ(refusal.index, c.index) << shown;
    if (c.index > 0) {
      EXPECT_STREQ(refusal.arg, args[c.index].c_str()) << shown;
    } else {
      EXPECT_EQ(refusal.arg, nullptr) << shown;
    }
    EXPECT_EQ(refusal.letter, c.letter) << shown;
    EXPECT_EQ(refusal.positional, c.positional) << shown;
  }
  app_optvals_free();
  std::vector<std::string> args = {"a", "--", "-b"};
  struct cmdline_refusal refusal;
  // Run once more to look at what was collected: "--" itself is dropped and "-b" after it is kept
  // as plain text.
  ASSERT_EQ(parse_strict(kRichTable, args, &refusal), 0);
  EXPECT_EQ(list_of(nullptr), (std::vector<std::string>{"a", "-b"}));
}

// A flag's value counts: a boolean word turns it on or off, anything else
// is refused with the warning.
TEST_F(OptionsTest, FlagValueOnTheCommandLine) {
  struct FlagCase {
    const char *arg;
    int result;
    std::optional<std::string> text;  // nullopt: off
    const char *err;
  } cases[] = {
      {"--verbose=yes", 0, "", ""},
      {"--verbose=ON", 0, "", ""},
      {"--verbose=1", 0, "", ""},
      {"--verbose=0", 0, std::nullopt, ""},
      {"--verbose=no", 0, std::nullopt, ""},
      {"--verbose=False", 0, std::nullopt, ""},
      {"--verbose=", 0, "", ""},
      {"--verbose", 0, "", ""},
      {"--verbose=maybe", -1, std::nullopt,
       "Warning: option \"--verbose\" should not have an argument\n"},
  };
  for (const auto &c : cases) {
    app_optvals_free();
    StderrCapture err;
    EXPECT_EQ(parse(kRichTable, {c.arg}), c.result) << c.arg;
    EXPECT_EQ(err.text(), c.err) << c.arg;
    EXPECT_EQ(text_of("verbose"), c.text) << c.arg;
  }
  // Off on the command line beats on in a file.
  app_optvals_free();
  // Off and not given look alike through text_of, but they differ for what is read later: the file
  // line "verbose" would turn on a flag not given, and must leave this one off.
  ASSERT_EQ(parse(kRichTable, {"--verbose=off"}), 0);
  read_text(kRichTable, "verbose\n");
  EXPECT_EQ(text_of("verbose"), std::nullopt);
  app_optvals_free();
  StderrCapture err2;
  EXPECT_EQ(parse(kRichTable, {"-v", "--verbose"}), 0);
  EXPECT_EQ(err2.text(), "");
  EXPECT_EQ(text_of("verbose"), std::string(""));
}

// In "-vdc 7" the letters v and d need no argument, so c, standing last, takes the next word. In
// the second line the result 3 is the index of "-vz" ("-n" is 1, "a" is 2), and "-d" behind it is
// not reached.
TEST_F(OptionsTest, ShortLettersCombine) {
  EXPECT_EQ(parse(kRichTable, {"-vdc", "7"}), 0);
  EXPECT_EQ(text_of("verbose"), std::string(""));
  EXPECT_EQ(*(int *)app_getoptv("debug"), 1);
  EXPECT_EQ(*(int *)app_getoptv("count"), 7);
  app_optvals_free();
  // Letters before an unknown one are kept.
  EXPECT_EQ(parse(kRichTable, {"-n", "a", "-vz", "-d"}), 3);
  EXPECT_EQ(text_of("verbose"), std::string(""));
  EXPECT_EQ(app_getoptv("debug"), nullptr);
}

// store is the expected return of opt_store; number counts only when store is 0.
struct IntCase {
  const char *value;
  int store;
  int number;
};

// The base follows the prefix, so "0x10" is 16 and "017" is 15. Leading blanks and a sign are
// accepted, but nothing may follow the number: "42 " fails. The largest int passes and a value
// beyond it is refused instead of being cut to fit. The text is kept as it was written.
TEST_F(OptionsTest, IntValues) {
  const IntCase cases[] = {
      {"0x10", 0, 16}, {"017", 0, 15}, {"-5", 0, -5}, {" 42", 0, 42}, {"+3", 0, 3},
      {"12abc", -1, 0}, {"", -1, 0}, {"42 ", -1, 0}, {"abc", -1, 0},
      {"2147483647", 0, 2147483647}, {"99999999999", -1, 0},
  };
  const struct app_option *row = &kRichTable[1];
  for (const IntCase &c : cases) {
    app_optvals_free();
    EXPECT_EQ(opt_store(row, c.value), c.store) << c.value;
    EXPECT_TRUE(has_record("count")) << "the record exists even for an unusable value";
    if (c.store == 0) {
      EXPECT_EQ(text_of("count"), std::string(c.value));
      ASSERT_NE(app_getoptv("count"), nullptr);
      EXPECT_EQ(*(int *)app_getoptv("count"), c.number) << c.value;
    } else {
      EXPECT_EQ(text_of("count"), std::nullopt) << c.value;
    }
  }
  app_optvals_free();
  EXPECT_EQ(parse(kRichTable, {"--count=12abc"}), -1) << "no message, but a failed parse";
  // Runs on top of the failed record from the line before: a later good value on the command line
  // replaces an unusable one, and the last of several wins.
  EXPECT_EQ(parse(kRichTable, {"--count=3", "-c", "4"}), 0);
  EXPECT_EQ(text_of("count"), std::string("4"));
  EXPECT_EQ(*(int *)app_getoptv("count"), 4);
}

// Texts and numbers are kept side by side: element " 2" stays " 2" as text and becomes 2 as a
// number, "0x6" becomes 6. The comma at the end of "10," adds no element.
TEST_F(OptionsTest, IntList) {
  EXPECT_EQ(parse(kRichTable, {"--ports=1, 2,3"}), 0);
  EXPECT_EQ(list_of("ports"), (std::vector<std::string>{"1", " 2", "3"}));
  EXPECT_EQ(ints_of("ports"), (std::vector<int>{1, 2, 3}));
  // Repeated stores append; the lists grow past their first steps.
  EXPECT_EQ(parse(kRichTable, {"-p", "4,5,0x6", "--ports", "7,8,9,10,"}), 0);
  EXPECT_EQ(ints_of("ports"), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(list_of("ports").size(), 10u);
  EXPECT_EQ(list_of("ports")[5], "0x6");
  EXPECT_EQ(app_getopt("ports", 1, 10), nullptr);
}

// texts is one longer than ints in these cases, because the element that fails has its text stored
// but no number.
struct IntListFailure {
  const char *value;
  std::vector<std::string> texts;
  std::vector<int> ints;
};

// Reading stops at the first bad element, so for "1,x,3" the 3 appears in neither list. A blank
// element is a bad number, not an empty one to skip. An element of 20 characters is refused even
// where its value would be 1.
TEST_F(OptionsTest, IntListFailuresKeepWhatCameBefore) {
  const IntListFailure cases[] = {
      {"1,x,3", {"1", "x"}, {1}},
      {"1, ,2", {"1", " "}, {1}},
      {"5,00000000000000000001", {"5", "00000000000000000001"}, {5}},  // 20 characters
      {"7,2y", {"7", "2y"}, {7}},
  };
  for (const IntListFailure &c : cases) {
    app_optvals_free();
    EXPECT_EQ(opt_store(&kRichTable[3], c.value), -1) << c.value;
    EXPECT_EQ(list_of("ports"), c.texts) << c.value;
    EXPECT_EQ(ints_of("ports"), c.ints) << c.value;
  }
  app_optvals_free();
  // Blanks around a list element are trimmed before the length is judged, so these 21 characters
  // pass as 19. A single integer option differs: it refuses trailing blanks.
  EXPECT_EQ(opt_store(&kRichTable[3], " 0000000000000000001 "), 0) << "19 characters after trimming";
  EXPECT_EQ(ints_of("ports"), (std::vector<int>{1}));
}

struct ListCase {
  const char *value;
  std::vector<std::string> texts;
};

// Elements of no length vanish, but blanks are content here and stay, unlike in integer lists. A
// value with nothing in it, such as ",,,", succeeds and leaves no list.
TEST_F(OptionsTest, TextListsSkipEmptyElements) {
  const ListCase cases[] = {
      {"a,b", {"a", "b"}},       {"a,,b", {"a", "b"}}, {",a", {"a"}},
      {"a,", {"a"}},             {"", {}},             {",,,", {}},
      {" a , b ", {" a ", " b "}},
  };
  for (const ListCase &c : cases) {
    app_optvals_free();
    EXPECT_EQ(opt_store(&kRichTable[4], c.value), 0) << c.value;
    EXPECT_EQ(list_of("names"), c.texts) << c.value;
    // For a text list both calls give the address of the same pointer array, and both pointers are
    // null while the list is empty.
    EXPECT_EQ(app_getoptv("names"), c.texts.empty() ? nullptr : app_getopt("names", 0)) << c.value;
  }
  // An empty element does not swallow the rest of the value.
  app_optvals_free();
  EXPECT_EQ(opt_store(&kRichTable[4], "x,,y,z"), 0);
  EXPECT_EQ(list_of("names"), (std::vector<std::string>{"x", "y", "z"}));
}

// Nine separate stores make the array grow several times; callers may walk it to the null pointer,
// so that must follow the last element after each growth.
TEST_F(OptionsTest, TextListGrowsAndStaysTerminated) {
  for (int i = 0; i < 9; ++i) {
    std::string v = "e" + std::to_string(i);
    ASSERT_EQ(opt_store(&kRichTable[4], v.c_str()), 0);
  }
  std::vector<std::string> all = list_of("names");
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[8], "e8");
  char **arr = (char **)app_getoptv("names");
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(arr[9], nullptr);
  EXPECT_EQ((const char *)arr, app_getopt("names", 0)) << "values is the text list itself";
}

// A row with OPT_MULTI alone keeps a count and no text, so app_getopt gives null with or without
// an index. "--debug=x" counts as one more; its value is not kept.
TEST_F(OptionsTest, MultiCounts) {
  const std::vector<std::vector<std::string>> ways = {
      {"-d", "-d", "-d"}, {"-ddd"}, {"--debug", "-dd"}, {"-d", "--debug=x", "-d"}};
  for (const auto &args : ways) {
    app_optvals_free();
    StderrCapture err;
    EXPECT_EQ(parse(kRichTable, args), 0);
    // Drops whatever the parser printed; this test judges the counts alone.
    err.text();
    ASSERT_NE(app_getoptv("debug"), nullptr);
    EXPECT_EQ(*(int *)app_getoptv("debug"), 3);
    EXPECT_EQ(app_getopt("debug", 0), nullptr);
    EXPECT_EQ(app_getopt("debug", 1, 0), nullptr);
  }
}

// The closing row's kind applies to plain arguments as to a named option: with OPT_MULTI |
// OPT_STRING "two,three" is split at the comma.
TEST_F(OptionsTest, PositionalArgumentsByLastRowKind) {
  StderrCapture err;
  EXPECT_EQ(parse(kRichTable, {"one", "-v", "two,three", "--", "-d"}), 0);
  EXPECT_EQ(err.text(), "") << "a table that takes positionals does not warn";
  EXPECT_EQ(list_of(nullptr), (std::vector<std::string>{"one", "two", "three", "-d"}));
  EXPECT_EQ(app_getoptv("debug"), nullptr);

  app_optvals_free();
  StderrCapture err2;
  EXPECT_EQ(parse(kServiceTable, {"a", "b"}), 0);
  EXPECT_EQ(err2.text(), "Warning: no argument needed!\nWarning: no argument needed!\n");
  // Even a table that takes no positional arguments records that some were there, under the null
  // name and with empty text.
  EXPECT_EQ(text_of(nullptr), std::string(""));
}

// The flags say which extra arguments follow: 1 adds an element index, 2 adds a pointer to an int
// that is set to 0. With 3 the index comes first, then the pointer. The 99 shows that the int is
// written even when the option is absent. A plain text behaves as a list of one element, and names
// must match in full.
TEST_F(OptionsTest, GetoptFlags) {
  int reserved = 99;
  EXPECT_EQ(app_getopt("timeout", 2, &reserved), nullptr);
  EXPECT_EQ(reserved, 0);
  ASSERT_EQ(parse(kRichTable, {"-m", "fast", "-n", "a,b"}), 0);
  reserved = 99;
  EXPECT_STREQ(app_getopt("mode", 2, &reserved), "fast");
  EXPECT_EQ(reserved, 0);
  EXPECT_STREQ(app_getopt("mode", 1, 0), "fast");
  EXPECT_EQ(app_getopt("mode", 1, 1), nullptr);
  EXPECT_STREQ(app_getopt("names", 1, 1), "b");
  EXPECT_EQ(app_getopt("names", 1, 2), nullptr);
  EXPECT_EQ(app_getopt("names", 1, -1), nullptr);
  reserved = 99;
  EXPECT_STREQ(app_getopt("names", 3, 0, &reserved), "a");
  EXPECT_EQ(reserved, 0);
  EXPECT_EQ(app_getopt("mod", 0), nullptr);
  EXPECT_EQ(app_getoptv("mode"), nullptr) << "a plain text option has no values";
  EXPECT_EQ(app_getoptv("nothing"), nullptr);
}

struct IssetCase {
  std::optional<std::string> text;  // nullopt: option not given
  int expect;
};

// Set means the text is "TRUE" or "true" or starts with a number other than zero, so "7abc" is set
// and "yes" is not. This is a narrower reading than the one for flag values, where "yes" turns a
// flag on.
TEST_F(OptionsTest, OptIsset) {
  const IssetCase cases[] = {
      {"TRUE", 1}, {"true", 1}, {"1", 1}, {"0x10", 1}, {"7abc", 1}, {"-2", 1},
      {"0", 0},    {"false", 0}, {"yes", 0}, {"", 0},  {"0x0", 0},  {std::nullopt, 0},
  };
  for (const IssetCase &c : cases) {
    app_optvals_free();
    // For nullopt nothing is stored, so the call meets an option that was not given.
    if (c.text) {
      ASSERT_EQ(opt_store(&kRichTable[5], c.text->c_str()), 0);
    }
    StderrCapture err;
    int r = app_opt_isset("mode");
    std::string text = err.text();
    EXPECT_EQ(r, c.expect) << c.text.value_or("(unset)");
    EXPECT_TRUE(is_log_line(text, "app_opt_isset", c.expect ? "mode is set" : "mode not set")) << text;
  }
  app_optvals_free();
  ASSERT_EQ(parse(kRichTable, {"-v", "-n", "1,0"}), 0);
  StderrCapture err;
  // A flag that was given holds "", which is no number and no "true". To learn whether a flag is
  // on, test its text for null, as text_of does.
  EXPECT_EQ(app_opt_isset("verbose"), 0) << "a given flag holds the empty text";
  EXPECT_EQ(app_opt_isset("names"), 1) << "a list is judged by its first element";
  err.text();
}

// Parses a configuration text given as a stream.
void read_text(const struct app_option *table, const std::string &text, const char *name) {
  FILE *f = fmemopen((void *)text.data(), text.size(), "r");
  ASSERT_NE(f, nullptr);
  read_config_file(table, f, name);
  fclose(f);
}

// The field timeout holds the expected text of whichever option the test looks at; the flag test
// below uses it for "verbose".
struct FileCase {
  std::string text;
  std::optional<std::string> timeout;
  std::string err;
};

// In a file the first value wins ("timeout=1" then "timeout=2" gives "1"), the reverse of the
// command line. The line is split at its first "=", so "a=b" can be a value. "#" opens a comment
// only as the first character after blanks. Blank and comment lines count in the line numbers. A
// line without a value stores nothing, so a later "timeout=9" still takes effect, and control
// bytes in a name are printed as escapes.
TEST_F(OptionsTest, ConfigFileLines) {
  const FileCase cases[] = {
      {"  timeout  = 20  \n", "20", ""},
      {"timeout=20", "20", ""},
      {"timeout\t=x\n", "x", ""},
      {"timeout=\t x y \r\n", "x y", ""},
      {"# timeout=1\n   \n\ntimeout=2\n", "2", ""},
      {"\t# note\ntimeout=5 # kept\n", "5 # kept", ""},
      {"a=1\nb=2\nbogus=1\ntimeout=3\n", "3",
       "invalid line 1: no option \"a\"\ninvalid line 2: no option \"b\"\n"
       "invalid line 3: no option \"bogus\"\n"},
      {"Timeout=4\n", std::nullopt, "invalid line 1: no option \"Timeout\"\n"},
      {"=4\n", std::nullopt, "invalid line 1: no option name before \"=\"\n"},
      {"timeout=1\ntimeout=2\n", "1", ""},
      {"timeout=\n", "", ""},
      {"timeout=  \n", "", ""},
      {"timeout=a=b\n", "a=b", ""},
      {"timeout\ntimeout=9\n", "9", "invalid line 1: option \"timeout\" needs a value\n"},
      {"\n\n#\n  timeout\n", std::nullopt, "invalid line 4: option \"timeout\" needs a value\n"},
      {"bo\x1bgus=1\n", std::nullopt, "invalid line 1: no option \"bo\\x1bgus\"\n"},
  };
  for (const FileCase &c : cases) {
    app_optvals_free();
    StderrCapture err;
    read_text(kServiceTable, c.text);
    std::string text = err.text();
    EXPECT_EQ(text_of("timeout"), c.timeout) << c.text;
    EXPECT_EQ(text, c.err) << c.text;
  }
}

// The file's name is in every message, so that an operator knows which
// file to mend.
TEST_F(OptionsTest, ConfigFileMessagesNameTheFile) {
  StderrCapture err;
  read_text(kRichTable, "\n\nbogus=1\nverbose=maybe\ncount\n", "/etc/x.conf");
  EXPECT_EQ(err.text(),
            "invalid line 3 in /etc/x.conf: no option \"bogus\"\n"
            "invalid line 4 in /etc/x.conf: option \"verbose\" is on or off (1, yes, true, on or "
            "0, no, false, off), not \"maybe\"\n"
            "invalid line 5 in /etc/x.conf: option \"count\" needs a value\n");
}

// In a file a flag's value counts too; off holds against a later file.
TEST_F(OptionsTest, ConfigFileFlagValues) {
  const FileCase cases[] = {
      {"verbose\n", "", ""},
      {"verbose=1\n", "", ""},
      {"verbose = yes\n", "", ""},
      {"verbose=TRUE\n", "", ""},
      {"verbose=on\n", "", ""},
      {"verbose=0\n", std::nullopt, ""},
      {"verbose=no\n", std::nullopt, ""},
      {"verbose=false\nverbose=1\n", std::nullopt, ""},
      {"verbose=Off\n", std::nullopt, ""},
      {"verbose=\n", std::nullopt,
       "invalid line 1: option \"verbose\" is on or off (1, yes, true, on or 0, no, false, off), "
       "not \"\"\n"},
      {"verbose=2\nverbose=on\n", "",
       "invalid line 1: option \"verbose\" is on or off (1, yes, true, on or 0, no, false, off), "
       "not \"2\"\n"},
  };
  for (const FileCase &c : cases) {
    app_optvals_free();
    StderrCapture err;
    read_text(kRichTable, c.text);
    EXPECT_EQ(text_of("verbose"), c.timeout) << c.text;
    EXPECT_EQ(err.text(), c.err) << c.text;
  }
  // Off in the user's file is not turned on by the system file.
  app_optvals_free();
  read_text(kRichTable, "verbose=0\n");
  read_text(kRichTable, "verbose\n");
  EXPECT_EQ(text_of("verbose"), std::nullopt);
}

TEST_F(OptionsTest, ConfigFileLongLinesAreReadWhole) {
  std::string value(5000, 'a');
  std::string text = "timeout=" + value + "\n" + std::string(3000, ' ') + "bogus=1\n";
  StderrCapture err;
  read_text(kServiceTable, text);
  EXPECT_EQ(err.text(), "invalid line 2: no option \"bogus\"\n");
  EXPECT_EQ(text_of("timeout"), value);
}

// "count=zz" leaves a record without a text, silently, and that record is enough to keep "count=5"
// out. A counting option ignores its value and goes up by one.
TEST_F(OptionsTest, ConfigFileKindsAndPresence) {
  StderrCapture err;
  read_text(kRichTable, "verbose\ncount=zz\ncount=5\nports=1,2\nnames=x,y\ndebug=anything\n");
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(text_of("verbose"), std::string(""));
  EXPECT_TRUE(has_record("count"));
  EXPECT_EQ(text_of("count"), std::nullopt) << "the unusable value still counts as present";
  EXPECT_EQ(ints_of("ports"), (std::vector<int>{1, 2}));
  EXPECT_EQ(list_of("names"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(*(int *)app_getoptv("debug"), 1);
}

// Files fill in only what is not there yet, so precedence comes from the order of calls: the
// command line must be parsed before the files are read.
TEST_F(OptionsTest, CommandLineBeatsConfigFile) {
  ASSERT_EQ(parse(kServiceTable, {"--timeout=5"}), 0);
  read_text(kServiceTable, "timeout=20\n");
  EXPECT_EQ(text_of("timeout"), std::string("5"));
}

// A variable goes through the same storing as other values: "12abc" leaves a record without text
// for an integer option, and a counting option adds one whatever the variable says.
TEST_F(OptionsTest, Environment) {
  setenv("OPTTEST_MODE", "env-mode", 1);
  setenv("OPTTEST_LEVEL", "whatever", 1);
  setenv("OPTTEST_NUMBER", "12abc", 1);
  read_environment(kRichTable);
  EXPECT_EQ(text_of("mode"), std::string("env-mode"));
  EXPECT_EQ(*(int *)app_getoptv("level"), 1);
  EXPECT_TRUE(has_record("number"));
  EXPECT_EQ(text_of("number"), std::nullopt);

  app_optvals_free();
  // "-ll" counts 2 and the variable, still set from above, makes it 3, while the text from "-m"
  // stays.
  ASSERT_EQ(parse(kRichTable, {"-m", "cmd", "-ll"}), 0);
  read_environment(kRichTable);
  EXPECT_EQ(text_of("mode"), std::string("cmd")) << "a set text is not replaced";
  EXPECT_EQ(*(int *)app_getoptv("level"), 3) << "a count has no text: the variable adds one";

  app_optvals_free();
  setenv("OPTTEST_NUMBER", "0x20", 1);
  read_environment(kRichTable);
  EXPECT_EQ(*(int *)app_getoptv("number"), 32);
}

// Writes a file, creating it or replacing its contents.
void write_file(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fputs(text.c_str(), f);
  fclose(f);
  chmod(path.c_str(), 0644);  // whatever the umask: a file only its owner writes
}

// An empty tmpfs over /etc (inside this test's own mount namespace) for the
// system configuration file.
class EtcOverlay {
 public:
  EtcOverlay() { ok_ = mount("none", "/etc", "tmpfs", 0, "size=1m") == 0; }
  ~EtcOverlay() {
    // Only a mount made here is taken away, otherwise this would uncover something else on /etc.
    // MNT_DETACH lets it go even while a file there is still open.
    if (ok_) umount2("/etc", MNT_DETACH);
  }
  // A constructor cannot use ASSERT, so each test checks this first; going on without the mount
  // would write into the /etc that lies below.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

class ConfigFilesTest : public OptionsTest {
 protected:
  void SetUp() override {
    // The base must run first: it saves the real HOME, which the setenv below replaces and the
    // inherited TearDown puts back.
    OptionsTest::SetUp();
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char dir[] = "/tmp/opthomeXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    home_ = dir;
    setenv("HOME", home_.c_str(), 1);
  }
  std::string home_;
};

// Each source gives a different number, so the value read shows which one won: 50 system file, 20
// user file, 5 command line.
TEST_F(ConfigFilesTest, UserFileBeatsSystemFileAndCommandLineBeatsBoth) {
  EtcOverlay etc;
  ASSERT_TRUE(etc.ok()) << strerror(errno);
  write_file("/etc/vok_module.conf", "timeout=50\n");
  read_config_files(kServiceTable, "vok_module");
  EXPECT_EQ(text_of("timeout"), std::string("50"));

  app_optvals_free();
  write_file(home_ + "/.vok_modulerc", "timeout=20\n");
  read_config_files(kServiceTable, "vok_module");
  EXPECT_EQ(text_of("timeout"), std::string("20"));

  app_optvals_free();
  ASSERT_EQ(parse(kServiceTable, {"--timeout=5"}), 0);
  read_config_files(kServiceTable, "vok_module");
  EXPECT_EQ(text_of("timeout"), std::string("5"));

  // Without HOME only the system file is read.
  app_optvals_free();
  // The user's file from above still exists, so 50 shows that it was not looked for.
  unsetenv("HOME");
  read_config_files(kServiceTable, "vok_module");
  EXPECT_EQ(text_of("timeout"), std::string("50"));
}

TEST_F(ConfigFilesTest, TooLongHomeIsNotCutIntoAnotherPath) {
  EtcOverlay etc;
  ASSERT_TRUE(etc.ok()) << strerror(errno);
  write_file("/etc/vok_module.conf", "timeout=50\n");
  // HOME of 120 characters: the user's path would need 134 bytes.
  std::string home = home_ + "/" + std::string(120 - home_.size() - 1, 'h');
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  write_file(home + "/.vok_modulerc", "timeout=20\n");
  // The first 127 characters: the 120 of HOME and "/.vok_m". With both files in place, a wrong
  // turn would show as 20 (full path) or 99 (cut path) instead of the system file's 50.
  std::string cut = (home + "/.vok_modulerc").substr(0, 127);
  write_file(cut, "timeout=99\n");  // what a cut path would open
  setenv("HOME", home.c_str(), 1);
  read_config_files(kServiceTable, "vok_module");
  EXPECT_EQ(text_of("timeout"), std::string("50"));
}

// The name comes from the stored "config" option, so the command line has to be parsed before
// read_config_files. Once a file is named the defaults are out of play, even if that file does not
// exist.
TEST_F(ConfigFilesTest, NamedConfigFileReplacesTheDefaults) {
  EtcOverlay etc;
  ASSERT_TRUE(etc.ok()) << strerror(errno);
  write_file("/etc/vok_module.conf", "timeout=50\n");
  write_file(home_ + "/.vok_modulerc", "timeout=20\n");
  std::string own = home_ + "/own.conf";
  write_file(own, "timeout=7\n");
  ASSERT_EQ(parse(kConfTable, {"-f", own}), 0);
  read_config_files(kConfTable, "vok_module");
  EXPECT_EQ(text_of("timeout"), std::string("7"));

  app_optvals_free();
  ASSERT_EQ(parse(kConfTable, {"--config=" + home_ + "/missing.conf"}), 0);
  read_config_files(kConfTable, "vok_module");
  EXPECT_EQ(text_of("timeout"), std::nullopt) << "the defaults are not read either";

  app_optvals_free();
  read_config_files(kConfTable, "vok_module");
  EXPECT_EQ(text_of("timeout"), std::string("20")) << "no file named: the defaults";
}

// A file a user other than root or the service's own can write steers
// nothing: it is not read, one line names it, its owner and its mode, and
// the caller is told to refuse the start.  Judged on the file opened, so a
// symbolic link to such a file is refused as well.
TEST_F(ConfigFilesTest, FilesAnotherUserCanWriteAreRefused) {
  EtcOverlay etc;
  ASSERT_TRUE(etc.ok()) << strerror(errno);
  struct Trust {
    bool user_file;  // the user's file, else the system file
    uid_t owner;
    mode_t mode;
    bool read;
  };
  const uid_t me = geteuid();
  const Trust cases[] = {
      {true, 0, 0644, true},       {true, 0, 0600, true},      {false, 0, 0444, true},
      {true, me, 0640, true},      {true, 0, 0664, false},     {true, 0, 0646, false},
      {false, 0, 0666, false},     {true, 65534, 0644, false}, {false, 65534, 0600, false},
      {true, 65534, 0666, false},
  };
  const std::string user = home_ + "/.vok_modulerc", system = "/etc/vok_module.conf";
  for (const Trust &c : cases) {
    app_optvals_free();
    // Both files go before each case: a leftover in the other place could change the result, and
    // write_file would keep the owner of a file that already exists.
    unlink(user.c_str());
    unlink(system.c_str());
    const std::string &path = c.user_file ? user : system;
    write_file(path, "timeout=20\n");
    ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0) << strerror(errno);
    // Replaces the 0644 that write_file has set.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    StderrCapture err;
    int r = read_config_files(kServiceTable, "vok_module");
    std::string text = err.text();
    char mode[8];
    // Four octal digits, the form the message uses: 0664 prints as "0664".
    snprintf(mode, sizeof mode, "%04o", (unsigned)c.mode);
    std::string what = path + " uid " + std::to_string(c.owner) + " mode " + mode;
    if (c.read) {
      EXPECT_EQ(r, 0) << what;
      EXPECT_EQ(text_of("timeout"), std::string("20")) << what;
      EXPECT_EQ(text, "") << what;
    } else {
      EXPECT_EQ(r, -1) << what;
      EXPECT_EQ(text_of("timeout"), std::nullopt) << what;
      EXPECT_EQ(text, "vok_module: " + path + " belongs to uid " + std::to_string(c.owner) +
                          " and has mode " + mode +
                          ": an options file is read only when it belongs to root or to uid " +
                          std::to_string(me) +
                          " and no group or other user may write it; refused\n")
          << what;
    }
  }
  // A link of root's to a file another user owns.
  app_optvals_free();
  // Leaves the link as the one options file, so the refusal below can come from nothing else.
  unlink(system.c_str());
  std::string target = home_ + "/theirs.conf";
  write_file(target, "timeout=20\n");
  ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
  // The last case of the loop leaves a file here, and symlink fails on a name that exists.
  unlink(user.c_str());
  ASSERT_EQ(symlink(target.c_str(), user.c_str()), 0);
  StderrCapture err;
  EXPECT_EQ(read_config_files(kServiceTable, "vok_module"), -1);
  EXPECT_EQ(text_of("timeout"), std::nullopt);
  // The owner and mode in the message are those of the file the link leads to.
  EXPECT_NE(err.text().find(" belongs to uid 65534 and has mode 0644: "), std::string::npos)
      << err.text();
}

// A flag's value that is neither on nor off is marked, for a program that
// refuses to guess a switch; the option reads as not given.
TEST_F(OptionsTest, UnusableFlagValueInAFileIsMarked) {
  StderrCapture err;
  read_text(kRichTable, "verbose=maybe\n", "/etc/x.conf");
  EXPECT_EQ(app_opt_unusable("verbose"), 1);
  EXPECT_EQ(text_of("verbose"), std::nullopt);
  EXPECT_EQ(app_opt_unusable("count"), 0);
  app_optvals_free();
  read_text(kRichTable, "verbose=off\n");
  EXPECT_EQ(app_opt_unusable("verbose"), 0);
  app_optvals_free();
  EXPECT_EQ(app_opt_unusable("verbose"), 0);
}

}  // namespace

// The tests mount over /etc and write files there, which must stay invisible to the rest of the
// system; hence the namespace is entered before the first test runs.
TEST_NS_MAIN(test_ns::private_tmp, "a private mount namespace")
