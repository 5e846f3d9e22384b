-- Wireshark dissector for QZR, reliable commands over UDP (docs/WIRE_FORMAT.md).
--
--   tshark -X lua_script:tools/wireshark/qzr.lua -r capture.pcap
--   wireshark -X lua_script:tools/wireshark/qzr.lua        (or copy it to ~/.local/lib/wireshark/plugins)
--
-- Every peer sends to the one port all peers share (1515, preference qzr.port); datagrams leave
-- from a port the system chose, so filter on udp.dstport. The Info column shows each header in
-- the engine's log form, {command: 0, id: 17, size: 37}. A command of several packets is put
-- together in the frame of its last missing packet (preference qzr.reassemble). A datagram that
-- one send cut into several, captured before the cut, shows each packet.

local HEADER_SIZE = 25
local CONFIRMATION = 0x8000

local qzr = Proto("qzr", "QZR reliable commands")

local option_names = {
    [0x01] = "DelAfterError",
    [0x02] = "NoResend",
    [0x04] = "UniqueCmd",
    [0x08] = "Broadcast",
    [0x10] = "StartSession",
}

local f = {
    size = ProtoField.uint16("qzr.size", "Packet size", base.DEC, nil, nil,
        "wSize: bytes of this datagram, header included"),
    code = ProtoField.uint16("qzr.code", "Command field", base.HEX, nil, nil,
        "wCommand: command code and confirmation mark"),
    confirmation = ProtoField.bool("qzr.confirmation", "Confirmation", 16, nil, CONFIRMATION),
    command = ProtoField.uint16("qzr.command", "Command", base.DEC, nil, 0x7FFF),
    number = ProtoField.uint32("qzr.number", "Packet number", base.DEC, nil, nil,
        "dwNumber: position of the packet in its command, from 0"),
    count = ProtoField.uint32("qzr.count", "Packet count", base.DEC, nil, nil,
        "dwCount: packets the command was cut into"),
    id = ProtoField.uint32("qzr.id", "Packet id", base.DEC),
    first_id = ProtoField.uint32("qzr.first_id", "Command's first id", base.DEC, nil, nil,
        "dwId - dwNumber: names the command"),
    data_size = ProtoField.uint64("qzr.data_size", "Command data size", base.DEC, nil, nil,
        "qwDataSize: data bytes of the whole command"),
    incarnation = ProtoField.uint64("qzr.incarnation", "Receiver incarnation", base.HEX, nil, nil,
        "qwDataSize of a confirmation: stands for what the receiver remembers of this sender"),
    options = ProtoField.uint8("qzr.options", "Options", base.HEX),
    opt_del = ProtoField.bool("qzr.options.del_after_error", "DelAfterError", 8, nil, 0x01),
    opt_noresend = ProtoField.bool("qzr.options.no_resend", "NoResend", 8, nil, 0x02),
    opt_unique = ProtoField.bool("qzr.options.unique_cmd", "UniqueCmd", 8, nil, 0x04),
    opt_broadcast = ProtoField.bool("qzr.options.broadcast", "Broadcast", 8, nil, 0x08),
    opt_start = ProtoField.bool("qzr.options.start_session", "StartSession", 8, nil, 0x10),
    opt_other = ProtoField.uint8("qzr.options.other", "Other bits", base.HEX, nil, 0xE0),
    option_names = ProtoField.string("qzr.options.names", "Option names"),
    text = ProtoField.string("qzr.text", "Text form"),
    data = ProtoField.bytes("qzr.data", "Data"),
    data_offset = ProtoField.uint32("qzr.data_offset", "Data offset in the command", base.DEC),
    reassembled_in = ProtoField.framenum("qzr.reassembled_in", "Command put together in"),
    parts = ProtoField.string("qzr.reassembled.parts", "Packets in frames"),
    reassembled_length = ProtoField.uint32("qzr.reassembled.length", "Command data length",
        base.DEC),
    command_data = ProtoField.bytes("qzr.command_data", "Command data"),
}
qzr.fields = f

local e_short = ProtoExpert.new("qzr.short", "Shorter than a QZR header: not a packet",
    expert.group.MALFORMED, expert.severity.ERROR)
local e_size = ProtoExpert.new("qzr.size_mismatch", "wSize differs from the datagram's length",
    expert.group.MALFORMED, expert.severity.ERROR)
local e_number = ProtoExpert.new("qzr.number_range", "Packet number not below the packet count",
    expert.group.MALFORMED, expert.severity.ERROR)
local e_data = ProtoExpert.new("qzr.data_range", "Packet data outside its command's data",
    expert.group.MALFORMED, expert.severity.WARN)
qzr.experts = {e_short, e_size, e_number, e_data}

qzr.prefs.port = Pref.uint("UDP port", 1515, "The port every peer sends to and is bound to")
qzr.prefs.reassemble = Pref.bool("Put large commands together", true,
    "Show each command of several packets whole in the frame of its last missing packet")

-- Reassembly state, built on the first pass over the frames.
local commands = {}  -- key -> {count, size, slice, parts = {number -> {frame, offset, bytes}}}
local completed = {}  -- frame number -> the command it completes
local member_of = {}  -- frame number -> the command its packet belongs to

local function option_list(options)
    local names = {}
    for bit = 0, 7 do
        local value = 2 ^ bit
        if bit32.band(options, value) ~= 0 then
            names[#names + 1] = option_names[value] or string.format("0x%02x", value)
        end
    end
    return table.concat(names, ",")
end

-- The engine's text form of a header (QzrHeader::Print).
local function text_form(code, id, size, number, count, options)
    local parts = {}
    if bit32.band(code, CONFIRMATION) ~= 0 then
        parts[1] = "{confirm: " .. bit32.band(code, 0x7FFF)
    else
        parts[1] = "{command: " .. code
    end
    parts[#parts + 1] = ", id: " .. id
    parts[#parts + 1] = ", size: " .. size
    if count > 1 then
        parts[#parts + 1] = string.format(", num: %d(%d)", number, count)
    end
    if options ~= 0 then
        parts[#parts + 1] = ", opt: " .. options
    end
    return table.concat(parts) .. "}"
end

local function reassemble(pinfo, buffer, key, number, count, data_size, data_len)
    local command = commands[key]
    if command == nil or command.count ~= count or command.size ~= data_size then
        command = {count = count, size = data_size, slice = nil, parts = {}, have = 0}
        commands[key] = command
    end
    -- Every packet but the last carries the command's slice; the last one tells it too.
    local slice
    if number + 1 < count then
        slice = data_len
    elseif number > 0 then
        slice = (data_size - data_len) / number
    end
    if slice ~= nil and slice == math.floor(slice) then
        command.slice = command.slice or slice
    end
    if command.parts[number] == nil then
        command.parts[number] = {frame = pinfo.number, bytes = buffer(HEADER_SIZE):bytes()}
        command.have = command.have + 1
        command.bytes = (command.bytes or 0) + data_len
    end
    member_of[pinfo.number] = command
    -- Whole when every packet is there and their data add up to the command's.
    if command.have == count and command.bytes == data_size and command.done == nil and
        command.slice ~= nil then
        command.done = pinfo.number
        completed[pinfo.number] = command
    end
end

local function command_bytes(command)
    local whole = ByteArray.new()
    for n = 0, command.count - 1 do
        whole:append(command.parts[n].bytes)
    end
    return whole
end

-- One packet; returns what the Info column is to show of it.
local function dissect_packet(buffer, pinfo, tree)
    local length = buffer:len()
    local root = tree:add(qzr, buffer(), "QZR")
    if length < HEADER_SIZE then
        root:add_proto_expert_info(e_short)
        return "Not a QZR packet: " .. length .. " bytes"
    end

    local size = buffer(0, 2):le_uint()
    local code = buffer(2, 2):le_uint()
    local number = buffer(4, 4):le_uint()
    local count = buffer(8, 4):le_uint()
    local id = buffer(12, 4):le_uint()
    local data_size = buffer(16, 8):le_uint64()
    local options = buffer(24, 1):uint()
    local is_confirmation = bit32.band(code, CONFIRMATION) ~= 0
    local first_id = (id - number) % 4294967296
    local text = text_form(code, id, size, number, count, options)

    root:append_text(", " .. text)
    local size_item = root:add_le(f.size, buffer(0, 2))
    if size ~= length then
        size_item:add_proto_expert_info(e_size)
    end
    local code_item = root:add_le(f.code, buffer(2, 2))
    code_item:add_le(f.confirmation, buffer(2, 2))
    code_item:add_le(f.command, buffer(2, 2))
    local number_item = root:add_le(f.number, buffer(4, 4))
    if number >= count then
        number_item:add_proto_expert_info(e_number)
    end
    root:add_le(f.count, buffer(8, 4))
    root:add_le(f.id, buffer(12, 4))
    root:add(f.first_id, buffer(4, 4), first_id):set_generated()
    if is_confirmation then
        root:add_le(f.incarnation, buffer(16, 8))
    else
        root:add_le(f.data_size, buffer(16, 8))
    end
    local options_item = root:add(f.options, buffer(24, 1))
    options_item:add(f.opt_del, buffer(24, 1))
    options_item:add(f.opt_noresend, buffer(24, 1))
    options_item:add(f.opt_unique, buffer(24, 1))
    options_item:add(f.opt_broadcast, buffer(24, 1))
    options_item:add(f.opt_start, buffer(24, 1))
    options_item:add(f.opt_other, buffer(24, 1))
    if options ~= 0 then
        local names = option_list(options)
        options_item:append_text(" (" .. names .. ")")
        root:add(f.option_names, buffer(24, 1), names):set_generated()
    end
    root:add(f.text, buffer(0, HEADER_SIZE), text):set_generated()

    local data_len = length - HEADER_SIZE
    if is_confirmation or data_len == 0 then
        return text
    end
    root:add(f.data, buffer(HEADER_SIZE))
    if count <= 1 or not qzr.prefs.reassemble or number >= count then
        return text
    end

    local key = string.format("%s>%s:%u", tostring(pinfo.src), tostring(pinfo.dst), first_id)
    if not pinfo.visited then
        reassemble(pinfo, buffer, key, number, count, data_size:tonumber(), data_len)
    end
    local command = member_of[pinfo.number]
    if command == nil then
        return text
    end
    if command.slice ~= nil then
        local offset = number * command.slice
        root:add(f.data_offset, buffer(HEADER_SIZE), offset):set_generated()
        if offset + data_len > command.size then
            root:add_proto_expert_info(e_data)
        end
    end
    if command.done ~= nil and command.done ~= pinfo.number then
        root:add(f.reassembled_in, command.done):set_generated()
    end
    if completed[pinfo.number] == command then
        local whole = command_bytes(command)
        local frames = {}
        for n = 0, command.count - 1 do
            frames[#frames + 1] = tostring(command.parts[n].frame)
        end
        local tvb = whole:tvb("QZR command")
        local item = root:add(f.command_data, tvb())
        item:append_text(string.format(" (%d bytes in %d packets)", whole:len(), command.count))
        item:add(f.reassembled_length, tvb(), whole:len()):set_generated()
        item:add(f.parts, tvb(), table.concat(frames, ",")):set_generated()
        return text .. " [command of " .. whole:len() .. " bytes put together]"
    end
    return text
end


-- The lengths of the packets in a datagram: one, or several back to back, each as long as its
-- wSize, where one send was cut into datagrams by the system (UDP GSO) and captured on the
-- sending host before the cut. Anything else is one packet, whatever its wSize says.
local function packet_lengths(buffer)
    local length = buffer:len()
    local lengths, offset = {}, 0
    while offset + HEADER_SIZE <= length do
        local size = buffer(offset, 2):le_uint()
        if size < HEADER_SIZE or offset + size > length then
            return {length}
        end
        lengths[#lengths + 1] = size
        offset = offset + size
    end
    if offset ~= length or #lengths == 0 then
        return {length}
    end
    return lengths
end

function qzr.dissector(buffer, pinfo, tree)
    local length = buffer:len()
    if length == 0 then
        return 0
    end
    pinfo.cols.protocol = "QZR"
    local infos, offset = {}, 0
    for _, size in ipairs(packet_lengths(buffer)) do
        infos[#infos + 1] = dissect_packet(buffer(offset, size):tvb(), pinfo, tree)
        offset = offset + size
    end
    pinfo.cols.info = table.concat(infos, "; ")
    return length
end

function qzr.init()
    commands = {}
    completed = {}
    member_of = {}
end

local registered_port
function qzr.prefs_changed()
    local udp = DissectorTable.get("udp.port")
    if registered_port ~= nil then
        udp:remove(registered_port, qzr)
    end
    registered_port = qzr.prefs.port
    udp:add(registered_port, qzr)
end

registered_port = qzr.prefs.port
DissectorTable.get("udp.port"):add(registered_port, qzr)
