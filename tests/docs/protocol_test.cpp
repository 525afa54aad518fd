// docs/protocol.md against the helper's own list of wire states and codes, in
// both directions, so that the document cannot drift from what the helper sends.
#include "channel/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string document() {
  // A file that cannot be opened reads as an empty string, not as an error, so the tests must
  // check for emptiness themselves; otherwise a missing document would pass the first one with
  // nothing to compare.
  std::ifstream in(std::string(VARNOK_TEST_SOURCE_DIR) + "/docs/protocol.md");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The cast is needed because isalnum is undefined for negative values, which the bytes of
// non-ASCII text can be where char is signed.
bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Upper-case words joined by underscores, the form of every status code,
// wherever they stand: prose, tables, examples.
std::vector<std::string> codeLikeWords(const std::string& text) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = at;
    while (end < text.size() && wordChar(text[end])) ++end;
    std::string w = text.substr(at, end - at);
    // Digits may appear after the first letter. SIGTERM drops out for want of an underscore and
    // Mixed_Case for its lower-case letters.
    bool upper = !w.empty() && std::isupper(static_cast<unsigned char>(w.front())) && w.back() != '_' &&
                 w.find('_') != std::string::npos &&
                 std::none_of(w.begin(), w.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)); });
    if (upper) words.push_back(w);
    // On a character outside a word, end equals at, and the extra step of one keeps the loop from
    // standing still.
    at = end == at ? at + 1 : end;
  }
  return words;
}

std::string trim(const std::string& s) {
  auto first = s.find_first_not_of(' ');
  auto last = s.find_last_not_of(' ');
  // A string of blanks has no first non-blank, and substr from npos would throw, so it becomes
  // empty. Only spaces are trimmed; tabs stay.
  return first == std::string::npos ? "" : s.substr(first, last - first + 1);
}

std::string unquote(const std::string& cell) {
  std::string t = trim(cell);
  return t.size() >= 2 && t.front() == '`' && t.back() == '`' ? t.substr(1, t.size() - 2) : t;
}

struct CatalogueRow {
  std::string state;
  std::string code;  // "" where the row's code cell is "(empty)"
};

// The rows of every table whose header starts "| state | code |".
std::vector<CatalogueRow> catalogue(const std::string& text) {
  std::vector<CatalogueRow> rows;
  std::istringstream lines(text);
  bool inTable = false;
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 tests for a prefix only, so further columns may follow the first two.
    if (line.rfind("| state | code |", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    // The first line without a leading bar ends the table. Later bar rows are ignored until the
    // next matching header, which keeps tables of other kinds out of the result.
    if (line.rfind("|", 0) != 0) {
      inTable = false;
      continue;
    }
    if (line.rfind("|---", 0) == 0) continue;
    std::vector<std::string> cells;
    // Dropping the leading bar makes the state cells[0] and the code cells[1]; with it, the first
    // cell would be empty.
    std::istringstream parts(line.substr(1));
    for (std::string cell; std::getline(parts, cell, '|');) cells.push_back(cell);
    if (cells.size() < 2) continue;
    std::string code = unquote(cells[1]);
    rows.push_back({unquote(cells[0]), code == "(empty)" ? "" : code});
  }
  return rows;
}

// Every status message written out in full: {"code":"…","state":"…"}.
std::vector<CatalogueRow> wireExamples(const std::string& text) {
  std::vector<CatalogueRow> found;
  const std::string codeKey = "{\"code\":\"", stateKey = "\",\"state\":\"";
  for (std::size_t at = text.find(codeKey); at != std::string::npos; at = text.find(codeKey, at + 1)) {
    std::size_t codeEnd = text.find(stateKey, at);
    // A missing state key carries npos on into stateEnd, so the one check below covers both kinds
    // of broken message.
    std::size_t stateEnd = codeEnd == std::string::npos ? codeEnd : text.find("\"}", codeEnd + stateKey.size());
    if (stateEnd == std::string::npos) {
      ADD_FAILURE() << "unfinished status message at byte " << at;
      break;
    }
    // For {"code":"DNS_APPLIED","state":"preparing"} at offset 0, the code starts at 9 and ends at
    // 20, the 11-byte state key follows, and the state runs from 31 to 40.
    found.push_back({text.substr(codeEnd + stateKey.size(), stateEnd - codeEnd - stateKey.size()),
                     text.substr(at + codeKey.size(), codeEnd - at - codeKey.size())});
  }
  return found;
}

template <typename List>
bool listed(const List& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The direction from document to helper: a word of the code form anywhere in the text must be a
// real code, so prose cannot use that form for anything else.
TEST(ProtocolDocument, NamesOnlyCodesAndStatesTheHelperHas) {
  const std::string text = document();
  ASSERT_FALSE(text.empty()) << "docs/protocol.md is missing";
  for (const auto& word : codeLikeWords(text)) {
    EXPECT_TRUE(listed(varnok::wire::allCodes, word)) << word << " is not a code";
  }
  for (const auto& row : catalogue(text)) {
    EXPECT_TRUE(listed(varnok::wire::allStates, row.state)) << "catalogue state `" << row.state << "`";
    EXPECT_TRUE(row.code.empty() || listed(varnok::wire::allCodes, row.code)) << "catalogue code `" << row.code << "`";
  }
  for (const auto& example : wireExamples(text)) {
    EXPECT_TRUE(listed(varnok::wire::allStates, example.state)) << "example state " << example.state;
    EXPECT_TRUE(example.code.empty() || listed(varnok::wire::allCodes, example.code)) << "example code " << example.code;
  }
}

// The opposite direction. Only table rows count here, so a code mentioned in prose or in an
// example still fails until it has a row of its own.
TEST(ProtocolDocument, CataloguesEveryCodeAndState) {
  const auto rows = catalogue(document());
  ASSERT_FALSE(rows.empty()) << "no table starting \"| state | code |\"";
  std::set<std::string> states, codes;
  for (const auto& row : rows) {
    states.insert(row.state);
    codes.insert(row.code);
  }
  for (auto state : varnok::wire::allStates) EXPECT_TRUE(states.count(std::string(state))) << state;
  for (auto code : varnok::wire::allCodes) EXPECT_TRUE(codes.count(std::string(code))) << code;
}

// Guards the parsers above, since one that found nothing would let the first test pass. The row
// with X_Y comes after the table has ended, so it is missing from the catalogue yet still counts
// as a code-like word.
TEST(ProtocolDocument, CheckerFindsWhatItLooksFor) {
  const std::string sample =
      "| state | code | when |\n|---|---|---|\n| `preparing` | `PROFILE_VALIDATED` | x |\n| `connected` | (empty) | y |\n"
      "\nnot a row\n| `other` | `X_Y` |\n"
      "NOT_A_CODE, `lower` SIGTERM Mixed_Case {\"code\":\"DNS_APPLIED\",\"state\":\"preparing\"}";
  auto rows = catalogue(sample);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].state, "preparing");
  EXPECT_EQ(rows[0].code, "PROFILE_VALIDATED");
  EXPECT_EQ(rows[1].code, "");
  EXPECT_EQ(codeLikeWords(sample), (std::vector<std::string>{"PROFILE_VALIDATED", "X_Y", "NOT_A_CODE", "DNS_APPLIED"}));
  auto examples = wireExamples(sample);
  ASSERT_EQ(examples.size(), 1u);
  EXPECT_EQ(examples[0].code, "DNS_APPLIED");
  EXPECT_EQ(examples[0].state, "preparing");
}

}  // namespace
