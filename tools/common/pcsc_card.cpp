// A card in a PC/SC reader through pcscd.
#include "tools/common/pcsc_card.h"

#include <string.h>
#include <winscard.h>

#include <type_traits>

#include "tools/common/card_map.h"

namespace vt {

// Serves one card over T=0 through pcscd and lists the readers with their state. The context and
// the exclusive connection are opened when a call needs them, so reset() and transmit() work from
// any state. failed() turns an error code into a reply and drops whatever that error made useless;
// the next call builds it up again. handle_ is valid only while connected_ is set, and events_ is
// the reader's event count noted for that connection, by which presence() notices a swapped card.
static_assert(std::is_same_v<SCARDCONTEXT, long> && std::is_same_v<SCARDHANDLE, long>,
              "pcsc_card.h keeps the handles as long");

namespace {

// Longest response of a short APDU: 256 data bytes and the status word.
constexpr size_t kMaxResponse = 258;

std::string error_text(LONG rv) { return pcsc_stringify_error(rv); }

// Failures that mean pcscd itself is gone (stopped, restarted: the old
// context is then worthless).
bool service_gone(LONG rv) {
  return rv == (LONG)SCARD_E_NO_SERVICE || rv == (LONG)SCARD_E_SERVICE_STOPPED ||
         rv == (LONG)SCARD_E_INVALID_HANDLE || rv == (LONG)SCARD_F_COMM_ERROR;
}

bool reader_gone(LONG rv) {
  return rv == (LONG)SCARD_E_UNKNOWN_READER || rv == (LONG)SCARD_E_READER_UNAVAILABLE ||
         rv == (LONG)SCARD_E_NO_READERS_AVAILABLE;
}

bool card_gone(LONG rv) {
  return rv == (LONG)SCARD_W_REMOVED_CARD || rv == (LONG)SCARD_E_NO_SMARTCARD;
}

// The reader names of a context.
LONG list_readers(SCARDCONTEXT ctx, std::vector<std::string> *names) {
  names->clear();
  DWORD len = 0;
  // Without a buffer this only asks for the length; the second call fetches the names.
  LONG rv = SCardListReaders(ctx, nullptr, nullptr, &len);
  // Having no reader is a valid, empty list here, not an error.
  if (rv == (LONG)SCARD_E_NO_READERS_AVAILABLE) return SCARD_S_SUCCESS;
  if (rv != SCARD_S_SUCCESS) return rv;
  std::vector<char> buf(len + 1, 0);
  rv = SCardListReaders(ctx, nullptr, buf.data(), &len);
  // The last reader may have been unplugged between the two calls.
  if (rv == (LONG)SCARD_E_NO_READERS_AVAILABLE) return SCARD_S_SUCCESS;
  if (rv != SCARD_S_SUCCESS) return rv;
  // The names lie one after another, each ended by a zero byte, with an empty one as the end:
  // "A\0B\0\0" gives A and B.
  for (const char *p = buf.data(); *p; p += strlen(p) + 1) names->push_back(p);
  return SCARD_S_SUCCESS;
}

}  // namespace

bool pcsc_readers(std::vector<ReaderState> *readers, std::string *error) {
  readers->clear();
  SCARDCONTEXT ctx;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
  if (rv != SCARD_S_SUCCESS) {
    *error = "cannot reach pcscd: " + error_text(rv);
    return false;
  }
  std::vector<std::string> names;
  rv = list_readers(ctx, &names);
  if (rv != SCARD_S_SUCCESS) {
    *error = "cannot list the readers: " + error_text(rv);
    SCardReleaseContext(ctx);
    return false;
  }
  std::vector<SCARD_READERSTATE> states(names.size());
  for (size_t i = 0; i < names.size(); i++) {
    memset(&states[i], 0, sizeof states[i]);
    // Points into `names`, which must therefore stay unchanged while `states` is in use.
    states[i].szReader = names[i].c_str();
    states[i].dwCurrentState = SCARD_STATE_UNAWARE;
  }
  // With a timeout of 0 and the state given as unaware, this reports the present state without
  // waiting. With no readers it is skipped and rv keeps its success.
  if (!names.empty()) rv = SCardGetStatusChange(ctx, 0, states.data(), (DWORD)states.size());
  SCardReleaseContext(ctx);
  if (rv != SCARD_S_SUCCESS && rv != (LONG)SCARD_E_TIMEOUT) {
    *error = "cannot read the readers' state: " + error_text(rv);
    return false;
  }
  for (size_t i = 0; i < names.size(); i++) {
    ReaderState r;
    r.name = names[i];
    DWORD st = states[i].dwEventState;
    r.presence = (st & SCARD_STATE_PRESENT) ? Presence::kCard : Presence::kNoCard;
    r.mute = (st & SCARD_STATE_MUTE) != 0;
    r.in_use = (st & SCARD_STATE_EXCLUSIVE) != 0;
    if (r.presence == Presence::kCard)
      r.atr.assign(states[i].rgbAtr, states[i].rgbAtr + states[i].cbAtr);
    readers->push_back(std::move(r));
  }
  return true;
}

PcscCard::PcscCard(std::string part, std::string reader)
    : part_(std::move(part)), reader_(std::move(reader)) {}

PcscCard::~PcscCard() {
  // The card goes first: its handle was made within the context and is of no use after that is
  // released.
  drop_card(SCARD_UNPOWER_CARD);
  drop_context();
}

bool PcscCard::have_context(std::string *error) {
  if (have_context_) return true;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
  if (rv != SCARD_S_SUCCESS) {
    *error = "cannot reach pcscd: " + error_text(rv);
    return false;
  }
  have_context_ = true;
  return true;
}

void PcscCard::drop_context() {
  if (!have_context_) return;
  SCardReleaseContext(context_);
  have_context_ = false;
  // The card handle ends with its context; left set, this would make a later drop_card() use a
  // dead handle.
  connected_ = false;
}

void PcscCard::drop_card(unsigned long how) {
  if (!connected_) return;
  SCardDisconnect(handle_, how);
  connected_ = false;
}

// Tests from the widest loss to the narrowest, service, reader, card, and drops only as much: the
// context with everything in it, or just the connection. Called after a failed connect(), it finds
// connected_ false and drop_card() does nothing.
CardReply PcscCard::failed(long rv, const char *what) {
  CardReply r;
  r.ok = false;
  r.error = std::string(what) + ": " + error_text(rv);
  if (service_gone(rv)) {
    r.presence = Presence::kNoService;
    drop_context();
  } else if (reader_gone(rv)) {
    r.presence = Presence::kNoReader;
    drop_card(SCARD_LEAVE_CARD);
  } else if (card_gone(rv)) {
    r.presence = Presence::kNoCard;
    drop_card(SCARD_LEAVE_CARD);
  } else {
    // The card is there but failed (mute, a protocol it does not speak,
    // reset by someone else): the next call starts from a fresh connection.
    r.presence = Presence::kCard;
    drop_card(SCARD_RESET_CARD);
  }
  return r;
}

bool PcscCard::record_atr(std::vector<uint8_t> *atr, long *rv_out) {
  char name[256];
  DWORD name_len = sizeof name, state = 0, protocol = 0;
  BYTE buf[MAX_ATR_SIZE];
  DWORD atr_len = sizeof buf;
  LONG rv = SCardStatus(handle_, name, &name_len, &state, &protocol, buf, &atr_len);
  *rv_out = rv;
  if (rv != SCARD_S_SUCCESS) return false;
  atr->assign(buf, buf + atr_len);
  // The count of card events now: a different count later means that the
  // card was pulled and (another) put in meanwhile.
  SCARD_READERSTATE rs;
  memset(&rs, 0, sizeof rs);
  rs.szReader = reader_.c_str();
  rs.dwCurrentState = SCARD_STATE_UNAWARE;
  if (SCardGetStatusChange(context_, 0, &rs, 1) == SCARD_S_SUCCESS) {
    events_ = rs.dwEventState >> 16;
    have_events_ = true;
  }
  return true;
}

CardReply PcscCard::connect() {
  CardReply r;
  if (!have_context(&r.error)) {
    r.presence = Presence::kNoService;
    return r;
  }
  DWORD protocol = 0;
  // Exclusive, so that no other program can slip its commands between ours and change the card's
  // state.
  LONG rv = SCardConnect(context_, reader_.c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0,
                         &handle_, &protocol);
  // A reader plugged in again may have a new name. One more try is made, and only if the part
  // given for the reader still leads to a single one.
  if (rv == (LONG)SCARD_E_UNKNOWN_READER && find_reader_again())
    rv = SCardConnect(context_, reader_.c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0,
                      &handle_, &protocol);
  // This case and the next return without failed(): no connection was made, so there is nothing to
  // drop.
  if (rv == (LONG)SCARD_E_SHARING_VIOLATION) {
    r.error = "the card is held by another program";
    return r;
  }
  if (rv == (LONG)SCARD_E_PROTO_MISMATCH) {
    r.error = "the card does not speak T=0";
    return r;
  }
  if (rv != SCARD_S_SUCCESS) return failed(rv, "connect");
  // Set before record_atr(), so that a failure there makes failed() really disconnect the handle.
  connected_ = true;
  if (!record_atr(&r.bytes, &rv)) return failed(rv, "status");
  r.ok = true;
  return r;
}

CardReply PcscCard::reset() {
  if (!connected_) return connect();
  DWORD protocol = 0;
  LONG rv = SCardReconnect(handle_, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0, SCARD_RESET_CARD,
                           &protocol);
  if (rv != SCARD_S_SUCCESS) {
    // A card pulled and put back, a handle pcscd forgot, a pcscd that
    // restarted (the context went with it): start afresh, with a new
    // context where the old one is gone.
    CardReply why = failed(rv, "reset");
    CardReply r = connect();
    if (!r.ok) r.error = why.error + "; connecting again: " + r.error;
    return r;
  }
  CardReply r;
  if (!record_atr(&r.bytes, &rv)) return failed(rv, "status");
  r.ok = true;
  return r;
}

CardReply PcscCard::transmit(std::span<const uint8_t> apdu) {
  if (!connected_) {
    CardReply c = connect();
    // Only a failure is passed on. After success the bytes in `c` are the ATR, not an answer to
    // the command.
    if (!c.ok) return c;
  }
  BYTE resp[kMaxResponse + 6];
  DWORD len = sizeof resp;
  // `len` goes in as the room in `resp` and comes back as the number of bytes received.
  LONG rv = SCardTransmit(handle_, SCARD_PCI_T0, apdu.data(), (DWORD)apdu.size(), nullptr, resp,
                          &len);
  if (rv != SCARD_S_SUCCESS) return failed(rv, "transmit");
  CardReply r;
  // The shortest valid answer is the bare status word, such as 90 00, so len is at least 2.
  if (len < 2) {
    r.error = "transmit: an answer without a status word";
    return r;
  }
  r.ok = true;
  r.bytes.assign(resp, resp + len);
  return r;
}

// Not final: the next reset() or transmit() connects again and so powers the card up.
void PcscCard::power_off() { drop_card(SCARD_UNPOWER_CARD); }

bool PcscCard::find_reader_again() {
  std::vector<std::string> names, found;
  if (list_readers(context_, &names) != SCARD_S_SUCCESS) return false;
  // Several matches count as a failure, since picking one could serve the line from the wrong
  // card.
  if (match_reader(part_, names, &found) != ReaderMatch::kOne) return false;
  reader_ = found[0];
  return true;
}

Presence PcscCard::presence() {
  std::string why;
  if (!have_context(&why)) return Presence::kNoService;
  for (int attempt = 0; attempt < 2; attempt++) {
    SCARD_READERSTATE rs;
    memset(&rs, 0, sizeof rs);
    rs.szReader = reader_.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    LONG rv = SCardGetStatusChange(context_, 0, &rs, 1);
    if (rv == (LONG)SCARD_E_TIMEOUT) rv = SCARD_S_SUCCESS;
    if (service_gone(rv)) {
      drop_context();
      return Presence::kNoService;
    }
    bool gone = reader_gone(rv) ||
                (rv == SCARD_S_SUCCESS && (rs.dwEventState & (SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE)));
    if (gone) {
      drop_card(SCARD_LEAVE_CARD);
      // Plugged in again, perhaps under another name.
      if (attempt == 0 && find_reader_again()) continue;
      return Presence::kNoReader;
    }
    if (rv != SCARD_S_SUCCESS) return Presence::kUnknown;
    unsigned long events = rs.dwEventState >> 16;
    if (!(rs.dwEventState & SCARD_STATE_PRESENT)) {
      drop_card(SCARD_LEAVE_CARD);
      events_ = events;
      have_events_ = true;
      return Presence::kNoCard;
    }
    bool changed = have_events_ && events != events_;
    events_ = events;
    have_events_ = true;
    if (changed) {
      // Pulled and put back between two looks (held or not, the card that
      // is there now is not the one seen last): reported as gone once, so
      // that the next look finds it new.
      drop_card(SCARD_LEAVE_CARD);
      return Presence::kNoCard;
    }
    return Presence::kCard;
  }
  return Presence::kNoReader;
}

}  // namespace vt
