// The gateway table: lines, keys and networks of each gateway.
#include "tools/sim_server/gateways.h"

#include <arpa/inet.h>

#include <stdio.h>

#include <algorithm>

#include "tools/common/args.h"

namespace vt::simsrv {

std::optional<Network> parse_network(std::string_view text) {
  std::string t(text);
  int bits = 32;
  size_t slash = t.find('/');
  if (slash != std::string::npos) {
    std::optional<long long> b = parse_int(t.substr(slash + 1));
    if (!b || *b < 0 || *b > 32) return std::nullopt;
    bits = (int)*b;
    t.resize(slash);
  }
  struct in_addr a;
  if (inet_pton(AF_INET, t.c_str(), &a) != 1) return std::nullopt;
  Network n;
  n.mask = bits == 0 ? 0 : ~(uint32_t)0 << (32 - bits);
  n.addr = ntohl(a.s_addr) & n.mask;
  return n;
}

bool Gateway::allows(uint32_t host_order_addr) const {
  for (const Network &n : networks)
    if (n.holds(host_order_addr)) return true;
  return false;
}

namespace {

bool parse_ids(const std::string &w, int32_t *first, int32_t *last) {
  size_t dash = w.find('-', 1);  // a first id may be negative
  std::optional<long long> a = parse_int(w.substr(0, dash));
  std::optional<long long> b = dash == std::string::npos ? a : parse_int(w.substr(dash + 1));
  if (!a || !b || *a < INT32_MIN || *b > INT32_MAX || *a > *b) return false;
  *first = (int32_t)*a;
  *last = (int32_t)*b;
  return true;
}

std::vector<std::string> split_words(const char *line) {
  std::vector<std::string> out;
  std::string w;
  for (const char *p = line;; p++) {
    if (*p == 0 || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
      if (!w.empty()) out.push_back(w);
      w.clear();
      if (*p == 0) break;
    } else {
      w += *p;
    }
  }
  return out;
}

}  // namespace

bool GatewayTable::read(const std::string &path, std::string *error) {
  FILE *f = fopen(path.c_str(), "re");
  if (!f) {
    *error = "cannot read " + path;
    return false;
  }
  std::vector<Gateway> rows;
  char buf[4096];
  size_t row = 0;
  bool ok = true;
  while (ok && fgets(buf, sizeof buf, f)) {
    row++;
    std::vector<std::string> words = split_words(buf);
    if (words.empty() || words[0][0] == '#') continue;
    size_t next = 0;
    auto word = [&](std::string *w) {
      if (next >= words.size()) return false;
      *w = words[next++];
      return true;
    };
    std::string w;
    word(&w);
    auto fail = [&](const std::string &why) {
      *error = path + ":" + std::to_string(row) + ": " + why;
      ok = false;
    };
    Gateway g;
    g.row = row;
    if (!parse_ids(w, &g.first, &g.last)) {
      fail("\"" + w + "\" is not a line id or range ID-ID");
      break;
    }
    if (!word(&w)) {
      fail("no key=KEY or key-file=PATH");
      break;
    }
    if (w.rfind("key=", 0) == 0) {
      g.key = w.substr(4);
    } else if (w.rfind("key-file=", 0) == 0) {
      std::optional<std::string> k = read_first_line(w.substr(9));
      if (!k) {
        fail("cannot read the key file " + w.substr(9));
        break;
      }
      g.key = *k;
    } else {
      fail("\"" + w + "\" is neither key=KEY nor key-file=PATH");
      break;
    }
    if (g.key.empty()) {
      fail("empty key");
      break;
    }
    while (ok && word(&w)) {
      std::optional<Network> n = parse_network(w);
      if (!n) fail("\"" + w + "\" is not a network ADDRESS/BITS");
      else g.networks.push_back(*n);
    }
    if (ok && g.networks.empty()) fail("no network the gateway's datagrams may come from");
    if (ok) rows.push_back(std::move(g));
  }
  fclose(f);
  if (!ok) return false;
  std::sort(rows.begin(), rows.end(),
            [](const Gateway &a, const Gateway &b) { return a.first < b.first; });
  for (size_t i = 1; i < rows.size(); i++)
    if (rows[i].first <= rows[i - 1].last) {
      *error = path + ":" + std::to_string(rows[i].row) + ": its lines overlap those of line " +
               std::to_string(rows[i - 1].row);
      return false;
    }
  if (rows.empty()) {
    *error = path + ": no gateway";
    return false;
  }
  rows_ = std::move(rows);
  return true;
}

const Gateway *GatewayTable::find(int32_t id) const {
  auto it = std::upper_bound(rows_.begin(), rows_.end(), id,
                             [](int32_t v, const Gateway &g) { return v < g.first; });
  if (it == rows_.begin()) return nullptr;
  --it;
  return id <= it->last ? &*it : nullptr;
}

}  // namespace vt::simsrv
