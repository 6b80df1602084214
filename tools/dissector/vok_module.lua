-- Wireshark / tshark dissector for the remote-SIM datagrams between a
-- gateway's vok_module and its SIM server (UDP).
--
-- Load it with `tshark -X lua_script:vok_module.lua ...`, or copy it into
-- the personal Lua plugin folder (~/.local/lib/wireshark/plugins/).  The
-- packages install it in /usr/share/vok_module/.
--
-- Every datagram is a 32-byte header (all integers little-endian):
--   0 magic 0x43215678   4 id (line + 100 x gateway id)   8 type   10 version 2
--   12 seq (SIM data: sequence number; other types: the id again)
--   16 digest: MD5 of key .. seq in signed decimal .. id in lower-case hex
-- followed by a payload that depends on the type.  The network-check echo
-- is the one datagram without a header: the gateway returns bytes 8.. of
-- the check followed by 8 zero bytes.
--
-- Preferences (Edit > Preferences > Protocols > VOK, or `-o vok.NAME:VALUE`):
--   vok.key            the shared key (VOK_KEY): digests are checked when set
--   vok.server_ports   UDP ports of the SIM server (default 56011)
--   vok.server_digests check the server's digests too (default on)
--   vok.heuristic      also find the protocol on other ports by its magic
--
-- It relates the datagrams of each channel (by id): the second copy of a
-- datagram to its first sending, a resent SIM request to the original, a
-- SIM answer to its request (with the round trip), a keep-alive answer to
-- the keep-alive, a duplicate answer (same seq within 2 s, which the
-- gateway drops) to the first, and an echo to its network check.  Links
-- from a request forward to its answer need the second pass of
-- `tshark -2` (Wireshark's GUI always has it).

local vok = Proto("vok", "VOK remote-SIM protocol")

local MAGIC = 0x43215678
local HEADER = 32
local COPY_WINDOW = 0.25   -- s: the gateway's copy follows after 20 ms
local DUP_WINDOW = 2.0     -- s: the gateway remembers a server seq this long
local MAX_RESENDS = 3
local RESEND_WINDOW = 1.0  -- s: a resend follows 400 ms after the last sending

-- ---------------------------------------------------------------- names

local types = {
  [0] = "SIM data", [1] = "keep-alive", [3] = "login",
  [10] = "SIM change", [11] = "SIM power off",
  [20] = "state: idle", [21] = "state: busy", [30] = "state: logged out", [31] = "state: logged in",
  [40] = "module reboot", [41] = "module expiry", [42] = "IMEI reset", [43] = "set IMEI",
  [44] = "limits", [50] = "SIM reset", [60] = "machine reboot", [61] = "module hard reboot",
  [70] = "call time", [90] = "no bind", [100] = "network check",
}

-- Instructions of GSM 11.11 (class A0) and the SIM toolkit's additions.
local instructions = {
  [0xA4] = "SELECT", [0xF2] = "STATUS", [0xB0] = "READ BINARY", [0xD6] = "UPDATE BINARY",
  [0xB2] = "READ RECORD", [0xDC] = "UPDATE RECORD", [0xA2] = "SEEK", [0x32] = "INCREASE",
  [0x20] = "VERIFY CHV", [0x24] = "CHANGE CHV", [0x26] = "DISABLE CHV", [0x28] = "ENABLE CHV",
  [0x2C] = "UNBLOCK CHV", [0x04] = "INVALIDATE", [0x44] = "REHABILITATE",
  [0x88] = "RUN GSM ALGORITHM", [0xFA] = "SLEEP", [0xC0] = "GET RESPONSE",
  [0x10] = "TERMINAL PROFILE", [0xC2] = "ENVELOPE", [0x12] = "FETCH",
  [0x14] = "TERMINAL RESPONSE",
}

-- The module-state reports: the type is the state.
local states = {[20] = "idle", [21] = "busy", [30] = "logged out", [31] = "logged in"}

local function status_word(sw1, sw2)
  if sw1 == 0x90 and sw2 == 0 then return "normal ending" end
  if sw1 == 0x91 then return "ok, proactive command of " .. sw2 .. " bytes" end
  if sw1 == 0x9F then return "ok, " .. sw2 .. " bytes of response data" end
  if sw1 == 0x93 then return "SIM toolkit busy" end
  if sw1 == 0x92 then return sw2 == 0x40 and "memory problem" or "ok after " .. sw2 % 16 .. " retries" end
  if sw1 == 0x94 then
    return ({[0x00] = "no EF selected", [0x02] = "out of range", [0x04] = "file id not found",
             [0x08] = "file inconsistent with the command"})[sw2] or "file error"
  end
  if sw1 == 0x98 then
    return ({[0x02] = "no CHV initialised", [0x04] = "access condition not fulfilled",
             [0x08] = "in contradiction with CHV status", [0x10] = "in contradiction with invalidation",
             [0x40] = "CHV blocked", [0x50] = "increase not possible"})[sw2] or "security error"
  end
  if sw1 == 0x67 then return "incorrect P3 (" .. sw2 .. " expected)" end
  if sw1 == 0x6B then return "incorrect P1 or P2" end
  if sw1 == 0x6D then return "unknown instruction" end
  if sw1 == 0x6E then return "wrong class" end
  if sw1 == 0x6F then return "technical problem" end
  return nil
end

-- ---------------------------------------------------------------- fields

local f = {
  magic = ProtoField.uint32("vok.magic", "Magic", base.HEX),
  id = ProtoField.int32("vok.id", "Id"),
  line = ProtoField.int32("vok.line", "Line"),
  gateway = ProtoField.int32("vok.gateway", "Gateway id"),
  type = ProtoField.uint16("vok.type", "Type", base.DEC, types),
  type_name = ProtoField.string("vok.type_name", "Type name"),
  version = ProtoField.uint16("vok.version", "Version"),
  seq = ProtoField.int32("vok.seq", "Seq"),
  digest = ProtoField.bytes("vok.digest", "Digest"),
  digest_status = ProtoField.string("vok.digest.status", "Digest status"),
  direction = ProtoField.string("vok.direction", "Direction"),
  payload = ProtoField.bytes("vok.payload", "Payload"),
  state = ProtoField.string("vok.state", "Module state"),
  call_time = ProtoField.uint32("vok.call_time", "Call time"),
  imei = ProtoField.string("vok.imei", "IMEI"),
  limit1 = ProtoField.int32("vok.limit1", "First limit"),
  limit2 = ProtoField.int32("vok.limit2", "Second limit"),
  echo = ProtoField.bytes("vok.echo", "Network-check echo"),
  echo_ok = ProtoField.bool("vok.echo.ok", "Echo matches the check"),
  sim = ProtoField.bytes("vok.sim", "SIM bytes"),
  cla = ProtoField.uint8("vok.apdu.cla", "CLA", base.HEX),
  ins = ProtoField.uint8("vok.apdu.ins", "INS", base.HEX, instructions),
  command = ProtoField.string("vok.apdu.command", "Command"),
  p1 = ProtoField.uint8("vok.apdu.p1", "P1", base.HEX),
  p2 = ProtoField.uint8("vok.apdu.p2", "P2", base.HEX),
  p3 = ProtoField.uint8("vok.apdu.p3", "P3", base.HEX),
  fid = ProtoField.uint16("vok.apdu.file_id", "File id", base.HEX),
  data = ProtoField.bytes("vok.apdu.data", "Data"),
  procedure = ProtoField.uint8("vok.apdu.procedure", "Procedure byte", base.HEX),
  sw = ProtoField.uint16("vok.apdu.sw", "Status word", base.HEX),
  sw_text = ProtoField.string("vok.apdu.sw_text", "Status"),
  pps = ProtoField.bytes("vok.pps", "PPS exchange"),
  copy_of = ProtoField.framenum("vok.copy_of", "Second copy of frame", base.NONE, frametype.RETRANS_PREV),
  resend_of = ProtoField.framenum("vok.resend_of", "Resend of the request in frame", base.NONE, frametype.RETRANS_PREV),
  resend_number = ProtoField.uint32("vok.resend_number", "Resend number"),
  answered_in = ProtoField.framenum("vok.answered_in", "Answered in frame", base.NONE, frametype.RESPONSE),
  answer_to = ProtoField.framenum("vok.answer_to", "Answer to the request in frame", base.NONE, frametype.REQUEST),
  rtt = ProtoField.double("vok.rtt_ms", "Round trip (ms), from the first sending"),
  duplicate_of = ProtoField.framenum("vok.duplicate_of", "Duplicate of frame", base.NONE, frametype.DUP_ACK),
  echo_of = ProtoField.framenum("vok.echo_of", "Echo of the network check in frame", base.NONE, frametype.REQUEST),
}
local field_list = {}
for _, v in pairs(f) do field_list[#field_list + 1] = v end
vok.fields = field_list

local ex = {
  bad_digest = ProtoExpert.new("vok.expert.bad_digest", "Digest does not match the key",
                               expert.group.CHECKSUM, expert.severity.ERROR),
  bad_server_digest = ProtoExpert.new("vok.expert.bad_server_digest",
                                      "Server digest does not match the key (the gateway does not check it)",
                                      expert.group.CHECKSUM, expert.severity.WARN),
  resend = ProtoExpert.new("vok.expert.resend", "SIM request resent (no answer within 400 ms)",
                           expert.group.SEQUENCE, expert.severity.NOTE),
  duplicate = ProtoExpert.new("vok.expert.duplicate", "Duplicate answer: the gateway drops it",
                              expert.group.SEQUENCE, expert.severity.NOTE),
  unanswered = ProtoExpert.new("vok.expert.unanswered", "SIM request without an answer in the capture",
                               expert.group.SEQUENCE, expert.severity.WARN),
  short = ProtoExpert.new("vok.expert.short", "Shorter than the header",
                          expert.group.MALFORMED, expert.severity.ERROR),
  bad_echo = ProtoExpert.new("vok.expert.bad_echo", "Echo differs from the network check",
                             expert.group.PROTOCOL, expert.severity.WARN),
}
vok.experts = {ex.bad_digest, ex.bad_server_digest, ex.resend, ex.duplicate, ex.unanswered,
               ex.short, ex.bad_echo}

vok.prefs.key = Pref.string("Key (VOK_KEY)", "", "Shared key; digests are checked when it is set")
vok.prefs.server_ports = Pref.range("Server ports", "56011", "UDP ports of the SIM server", 65535)
vok.prefs.server_digests = Pref.bool("Check server digests", true,
                                     "Also check the digests of the server's datagrams")
vok.prefs.heuristic = Pref.bool("Find by magic on any port", true,
                                "Dissect UDP datagrams that begin with the magic on other ports too")

-- ---------------------------------------------------------------- MD5

-- Lua 5.2 has bit32; a newer Lua has native operators instead.
local b32 = bit32
if not b32 then
  b32 = load([[
    local M = 0xffffffff
    return {
      band = function(a, b) return a & b end,
      bor = function(a, b) return a | b end,
      bxor = function(a, b, c) return a ~ b ~ (c or 0) end,
      bnot = function(a) return ~a & M end,
      lrotate = function(a, n) return ((a << n) | (a >> (32 - n))) & M end,
    }]])()
end
local band, bor, bxor, bnot, lrot = b32.band, b32.bor, b32.bxor, b32.bnot, b32.lrotate

local K = {
  0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
  0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
  0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
  0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
  0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
  0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
  0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
  0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
}
local S = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21}
local W = 4294967296

local function le32(v)
  return string.char(v % 256, math.floor(v / 256) % 256, math.floor(v / 65536) % 256,
                     math.floor(v / 16777216) % 256)
end

-- RFC 1321 digest of a string, as a 16-byte string.
local function md5(msg)
  local len = #msg
  local bits = len * 8
  msg = msg .. "\128" .. string.rep("\0", (55 - len) % 64) .. le32(bits % W) ..
        le32(math.floor(bits / W))
  local h0, h1, h2, h3 = 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476
  for chunk = 1, #msg, 64 do
    local m = {}
    for i = 0, 15 do
      local a, b, c, d = msg:byte(chunk + 4 * i, chunk + 4 * i + 3)
      m[i] = a + b * 256 + c * 65536 + d * 16777216
    end
    local A, B, C, D = h0, h1, h2, h3
    for i = 0, 63 do
      local F, g
      if i < 16 then
        F, g = bor(band(B, C), band(bnot(B), D)), i
      elseif i < 32 then
        F, g = bor(band(D, B), band(bnot(D), C)), (5 * i + 1) % 16
      elseif i < 48 then
        F, g = bxor(B, C, D), (3 * i + 5) % 16
      else
        F, g = bxor(C, bor(B, bnot(D))), (7 * i) % 16
      end
      local s = S[math.floor(i / 16) * 4 + i % 4 + 1]
      A, D, C, B = D, C, B, (B + lrot((A + F + K[i + 1] + m[g]) % W, s)) % W
    end
    h0, h1, h2, h3 = (h0 + A) % W, (h1 + B) % W, (h2 + C) % W, (h3 + D) % W
  end
  return le32(h0) .. le32(h1) .. le32(h2) .. le32(h3)
end

-- The digest text: key, seq in signed decimal, id in lower-case hex of its
-- unsigned 32-bit value ("%s%d%x").
local function digest_of(key, seq, id)
  return md5(key .. string.format("%d", seq) .. string.format("%x", id % W))
end

-- ---------------------------------------------------------------- state

-- Per capture: what each frame was found to be, and per channel what came
-- before.  Filled on the first pass; later passes only read it.
local frames, channels, checks

local function reset_state()
  frames, channels, checks = {}, {}, {}
end
reset_state()

function vok.init()
  reset_state()
end

local function channel(id)
  local c = channels[id]
  if not c then
    c = {sent = {}, server_seqs = {}}
    channels[id] = c
  end
  return c
end

local function frame_info(n)
  local fi = frames[n]
  if not fi then
    fi = {}
    frames[n] = fi
  end
  return fi
end

-- The first sending of the same bytes within the copy window, if any.
local function find_copy(list, bytes, t)
  for i = #list, 1, -1 do
    local e = list[i]
    if t - e.t > COPY_WINDOW then break end
    if e.bytes == bytes then return e.frame end
  end
  return nil
end

local function ms(seconds)
  return math.floor(seconds * 1000000 + 0.5) / 1000
end

local function remember(list, entry)
  list[#list + 1] = entry
  if #list > 64 then table.remove(list, 1) end
end

-- First pass: relates this frame to the ones before it.
local function track(pinfo, to_server, id, ty, seq, bytes, payload)
  local n, t = pinfo.number, pinfo.abs_ts
  local c = channel(id)
  local fi = frame_info(n)
  if to_server then
    local first = find_copy(c.sent, bytes, t)
    if first then
      fi.copy_of = first
      return
    end
    remember(c.sent, {frame = n, t = t, bytes = bytes})
    if ty == 0 then
      local p = c.pending
      -- The gateway resends an unanswered request 400 ms after each sending,
      -- at most MAX_RESENDS times, with the same bytes under a new seq.
      if p and p.payload == payload and p.resends < MAX_RESENDS and t - p.last_t < RESEND_WINDOW then
        p.resends = p.resends + 1
        p.last_t = t
        fi.resend_of, fi.resend_number = p.frame, p.resends
        fi.ins = p.ins
      else
        local ins = #payload >= 2 and payload:byte(2) or nil
        c.pending = {frame = n, t = t, last_t = t, payload = payload, resends = 0, ins = ins}
        fi.request = true
        fi.ins = ins
      end
    elseif ty == 1 then
      c.keepalive = {frame = n, t = t}
    end
    return
  end
  -- From the server.
  if ty == 0 then
    local prev = c.server_seqs[seq]
    if prev and t - prev.t <= DUP_WINDOW then
      fi.duplicate_of = prev.frame
      return
    end
    c.server_seqs[seq] = {frame = n, t = t}
    local p = c.pending
    if p then
      fi.answer_to, fi.rtt = p.frame, ms(t - p.t)
      fi.ins = p.ins
      frame_info(p.frame).answered_in = n
      c.pending = nil
    end
  elseif ty == 1 and c.keepalive then
    fi.answer_to, fi.rtt = c.keepalive.frame, ms(t - c.keepalive.t)
    frame_info(c.keepalive.frame).answered_in = n
    c.keepalive = nil
  end
end

-- ---------------------------------------------------------------- payloads

local function add_apdu_command(tree, tvb, fi)
  local len = tvb:len()
  local first = tvb(0, 1):uint()
  if first == 0xFF and len >= 3 and len <= 6 then
    tree:add(f.pps, tvb(0, len)):append_text(" (PPS request)")
    return "PPS request"
  end
  if len < 5 then
    tree:add(f.sim, tvb(0, len))
    return nil
  end
  local ins = tvb(1, 1):uint()
  local name = instructions[ins] or string.format("INS %02X", ins)
  local st = tree:add(f.sim, tvb(0, len)):set_text("Command APDU: " .. name)
  st:add(f.command, tvb(1, 1), name)
  st:add(f.cla, tvb(0, 1))
  st:add(f.ins, tvb(1, 1))
  st:add(f.p1, tvb(2, 1))
  st:add(f.p2, tvb(3, 1))
  st:add(f.p3, tvb(4, 1))
  if len > 5 then
    st:add(f.data, tvb(5, len - 5))
    if ins == 0xA4 and len >= 7 then st:add(f.fid, tvb(5, 2)) end
  end
  local text = name
  if ins == 0xA4 and len >= 7 then text = text .. string.format(" %04X", tvb(5, 2):uint()) end
  return text
end

local function add_apdu_answer(tree, tvb, fi)
  local len = tvb:len()
  if len == 0 then return nil end
  local st = tree:add(f.sim, tvb(0, len))
  local name = fi.ins and instructions[fi.ins]
  st:set_text("Response APDU" .. (name and (" to " .. name) or ""))
  if name then st:add(f.command, name):set_generated() end
  local off = 0
  -- A T=0 answer in serial-link mode may begin with the procedure byte (the
  -- instruction echoed).
  if fi.ins and len > 2 and tvb(0, 1):uint() == fi.ins then
    st:add(f.procedure, tvb(0, 1))
    off = 1
  end
  local text
  if len - off >= 2 then
    local sw1, sw2 = tvb(len - 2, 1):uint(), tvb(len - 1, 1):uint()
    local meaning = status_word(sw1, sw2)
    if meaning then
      if len - off > 2 then st:add(f.data, tvb(off, len - off - 2)) end
      st:add(f.sw, tvb(len - 2, 2)):append_text(" (" .. meaning .. ")")
      st:add(f.sw_text, tvb(len - 2, 2), meaning)
      text = string.format("%02X%02X %s", sw1, sw2, meaning)
    else
      st:add(f.data, tvb(off, len - off))
    end
  else
    st:add(f.data, tvb(off, len - off))
  end
  return text
end

local function add_relations(tree, fi, ty)
  if fi.copy_of then tree:add(f.copy_of, fi.copy_of):set_generated() end
  if fi.resend_of then
    tree:add(f.resend_of, fi.resend_of):set_generated()
    tree:add(f.resend_number, fi.resend_number):set_generated()
    tree:add_proto_expert_info(ex.resend, "SIM request resent (" .. fi.resend_number .. ")")
  end
  if fi.answered_in then tree:add(f.answered_in, fi.answered_in):set_generated() end
  if fi.answer_to then
    tree:add(f.answer_to, fi.answer_to):set_generated()
    tree:add(f.rtt, fi.rtt):set_generated()
  end
  if fi.duplicate_of then
    tree:add(f.duplicate_of, fi.duplicate_of):set_generated()
    tree:add_proto_expert_info(ex.duplicate)
  end
end

-- ---------------------------------------------------------------- dissection

local function in_server_ports(port)
  local r = vok.prefs.server_ports
  if not r then return port == 56011 end
  for part in tostring(r):gmatch("[^,]+") do
    local lo, hi = part:match("^%s*(%d+)%s*%-%s*(%d+)%s*$")
    if lo then
      if port >= tonumber(lo) and port <= tonumber(hi) then return true end
    elseif tonumber(part) == port then
      return true
    end
  end
  return false
end

-- Types only one side sends tell the direction when the ports do not.
local from_gateway_only = {[3] = true, [20] = true, [21] = true, [30] = true, [31] = true,
                           [50] = true, [70] = true}

local function dissect_echo(tvb, pinfo, tree)
  local len = tvb:len()
  pinfo.cols.protocol = "VOK"
  local t = tree:add(vok, tvb(), "VOK network-check echo")
  t:add(f.direction, "to server"):set_generated()
  t:add(f.echo, tvb())
  local key = tostring(pinfo.src) .. ":" .. pinfo.src_port
  local fi = frame_info(pinfo.number)
  if not pinfo.visited then
    local chk = checks[key]
    if chk then
      fi.echo_of, fi.echo_ok = chk.frame, chk.expect == tvb():bytes():raw()
      fi.id = chk.id
      checks[key] = nil
    end
  end
  local info = "network-check echo"
  if fi.echo_of then
    t:add(f.echo_of, fi.echo_of):set_generated()
    t:add(f.echo_ok, fi.echo_ok):set_generated()
    if not fi.echo_ok then t:add_proto_expert_info(ex.bad_echo) end
    if fi.id then
      t:add(f.id, fi.id):set_generated()
      info = "id " .. fi.id .. " " .. info
    end
  end
  pinfo.cols.info = info .. " (" .. len .. " bytes)"
  return len
end

local function dissect(tvb, pinfo, tree)
  local len = tvb:len()
  if len < 4 or tvb(0, 4):le_uint() ~= MAGIC then
    -- The echo of a network check starts with its type field (100, version 2).
    if len >= 4 and tvb(0, 2):le_uint() == 100 and tvb(2, 2):le_uint() == 2 then
      return dissect_echo(tvb, pinfo, tree)
    end
    return 0
  end
  pinfo.cols.protocol = "VOK"
  local t = tree:add(vok, tvb())
  if len < HEADER then
    t:add(f.magic, tvb(0, 4), MAGIC)
    t:add_proto_expert_info(ex.short)
    pinfo.cols.info = "short datagram (" .. len .. " bytes)"
    return len
  end
  local id = tvb(4, 4):le_int()
  local ty = tvb(8, 2):le_uint()
  local seq = tvb(12, 4):le_int()
  local to_server
  if in_server_ports(pinfo.dst_port) then
    to_server = true
  elseif in_server_ports(pinfo.src_port) then
    to_server = false
  else
    to_server = from_gateway_only[ty] or false
  end
  local name = types[ty] or ("type " .. ty)

  t:add_le(f.magic, tvb(0, 4))
  local idt = t:add_le(f.id, tvb(4, 4))
  idt:add(f.line, tvb(4, 4), id % 100):set_generated()
  idt:add(f.gateway, tvb(4, 4), math.floor(id / 100)):set_generated()
  t:add_le(f.type, tvb(8, 2))
  t:add(f.type_name, tvb(8, 2), name):set_generated()
  t:add_le(f.version, tvb(10, 2))
  t:add(f.direction, to_server and "to server" or "to gateway"):set_generated()

  -- Types 43 and 44 carry their values where seq and the digest stand.
  local has_digest = true
  if not to_server and ty == 43 then
    local raw = tvb(12, 15):bytes():raw()
    local text = raw:match("^[^%z]*")
    t:add(f.imei, tvb(12, 15), text)
    has_digest = false
  elseif not to_server and ty == 44 then
    t:add_le(f.limit1, tvb(12, 4))
    t:add_le(f.limit2, tvb(16, 4))
    has_digest = false
  else
    t:add_le(f.seq, tvb(12, 4))
  end

  if has_digest then
    local dt = t:add(f.digest, tvb(16, 16))
    local key = vok.prefs.key
    if key and key ~= "" and (to_server or vok.prefs.server_digests) then
      local ok = digest_of(key, seq, id) == tvb(16, 16):bytes():raw()
      dt:add(f.digest_status, tvb(16, 16), ok and "ok" or "bad"):set_generated()
      if not ok then dt:add_proto_expert_info(to_server and ex.bad_digest or ex.bad_server_digest) end
    else
      dt:add(f.digest_status, tvb(16, 16), "unchecked"):set_generated()
    end
  end

  local payload = len > HEADER and tvb(HEADER, len - HEADER) or nil
  local payload_raw = payload and payload:bytes():raw() or ""
  if not pinfo.visited then
    track(pinfo, to_server, id, ty, seq, tvb():bytes():raw(), payload_raw)
    if ty == 100 and not to_server then
      -- What the gateway must send back: bytes 8.. and 8 zero bytes.
      checks[tostring(pinfo.dst) .. ":" .. pinfo.dst_port] = {
        frame = pinfo.number, id = id,
        expect = tvb(8, len - 8):bytes():raw() .. string.rep("\0", 8)}
    end
  end
  local fi = frame_info(pinfo.number)

  local info = string.format("id %d %s %s", id, to_server and ">" or "<", name)
  if ty == 0 then info = info .. " seq " .. seq end
  if ty == 0 and payload then
    local text
    if to_server then
      text = add_apdu_command(t, payload, fi)
    else
      text = add_apdu_answer(t, payload, fi)
    end
    if text then info = info .. ": " .. text end
  elseif states[ty] and to_server then
    t:add(f.state, tvb(8, 2), states[ty]):set_generated()
  elseif ty == 70 and payload and payload:len() >= 4 then
    t:add_le(f.call_time, payload(0, 4))
    info = info .. " " .. payload(0, 4):le_uint()
  elseif ty == 43 and not to_server then
    info = info .. " " .. (tvb(12, 15):bytes():raw():match("^[^%z]*"))
  elseif ty == 44 and not to_server then
    info = info .. string.format(" %d,%d", tvb(12, 4):le_int(), tvb(16, 4):le_int())
  elseif payload then
    t:add(f.payload, payload)
  end
  add_relations(t, fi, ty)
  if fi.request and not fi.answered_in and pinfo.visited then
    t:add_proto_expert_info(ex.unanswered)
  end
  if fi.copy_of then info = info .. " [copy]" end
  if fi.resend_of then info = info .. " [resend " .. fi.resend_number .. "]" end
  if fi.duplicate_of then info = info .. " [duplicate]" end
  pinfo.cols.info = info
  t:append_text(string.format(", id %d, %s", id, name))
  return len
end

function vok.dissector(tvb, pinfo, tree)
  return dissect(tvb, pinfo, tree)
end

local function heuristic(tvb, pinfo, tree)
  if not vok.prefs.heuristic then return false end
  if tvb:len() < HEADER or tvb(0, 4):le_uint() ~= MAGIC then return false end
  dissect(tvb, pinfo, tree)
  return true
end

local udp_table = DissectorTable.get("udp.port")
local registered = nil

local function register_ports()
  if registered then udp_table:remove(registered, vok) end
  registered = tostring(vok.prefs.server_ports)
  udp_table:add(registered, vok)
end

function vok.prefs_changed()
  register_ports()
end

register_ports()
vok:register_heuristic("udp", heuristic)
