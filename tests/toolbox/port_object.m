% uartboxport against two uartsim devices at once, COM1 and COM2 (no
% pacing): lines, typed data both ways, bytes kept across mixed reads,
% timeouts, terminators, settings changed on an open port.

a = uartboxport('COM1', 115200);
b = uartboxport('COM2', 115200, 'ByteOrder', 'big-endian', 'Timeout', 5);
check(strcmp(writeread(a, 'ID?'), 'ID uartsim COM1') && strcmp(writeread(b, 'ID?'), 'ID uartsim COM2'), ...
      'each object its own device');
check(strcmp(a.Port, 'COM1') && a.BaudRate == 115200 && a.DataBits == 8 && strcmp(a.Parity, 'none') ...
      && a.StopBits == 1 && strcmp(a.FlowControl, 'none') && a.Timeout == 10 ...
      && strcmp(a.ByteOrder, 'little-endian') && strcmp(a.Terminator, 'LF'), 'defaults');

% Typed data from the device (BURST sends the seeded sequence) and to it
% (RECV checks what arrives against the same sequence), in both byte orders.
types = {'uint8', 'int8', 'uint16', 'int16', 'uint32', 'int32', 'uint64', 'int64', 'single', 'double'};
seed = 3;
for i = 1:numel(types)
  for p = {a, b}
    p = p{1};
    seq = simseq(64, seed);
    typed = typecast(uint8(seq), types{i});
    if strcmp(p.ByteOrder, 'big-endian')
      typed = swapbytes(typed);
    end
    values = double(typed);
    writeline(p, sprintf('BURST 64 %d', seed));
    got = read(p, numel(values), types{i});
    check(isequal(got, values) || (any(strcmp(types{i}, {'single', 'double'})) && isequaln(got, values)), ...
          ['read ' types{i} ' ' p.ByteOrder], '%s', num2str(got(1:min(4, end))));
    check(isa(got, 'double') && size(got, 1) == 1, ['read ' types{i} ' gives a double row']);
    writeline(p, sprintf('RECV 64 %d', seed));
    if any(strcmp(types{i}, {'single', 'double', 'uint64', 'int64'}))
      % Values a double cannot hold exactly (NaN payloads, 64-bit
      % integers) go in their own class, as a program would hold them.
      write(p, typed, types{i});
    else
      write(p, values, types{i});
    end
    verdict = readline(p);
    check(strcmp(verdict, 'RECV OK 64'), ['write ' types{i} ' ' p.ByteOrder], '%s', verdict);
    seed = seed + 1;
  end
end
check(a.NumBytesWritten > 10 * 64, 'NumBytesWritten counts', '%d', a.NumBytesWritten);

% Text: char and string reads, and lines with the surplus kept in order
% across read, readline and NumBytesAvailable.
writeline(a, 'SEND 41420A4344 0A45 46');
wait_bytes(a, 8, 5);
check(a.NumBytesAvailable == 8, 'NumBytesAvailable', '%d', a.NumBytesAvailable);
l1 = readline(a);
c = read(a, 1, 'char');
l2 = readline(a);
rest = read(a, 2, 'string');
check(strcmp(l1, 'AB') && strcmp(c, 'C') && strcmp(l2, 'D') && strcmp(rest, 'EF') && ischar(c), ...
      'mixed reads keep the order', '[%s|%s|%s|%s]', l1, c, l2, rest);
check(a.NumBytesAvailable == 0, 'all taken');

% Terminators: CR/LF for both, then a byte value for reading and CR for
% writing (ECHO answers with LF whatever came).
configureTerminator(a, 'CR/LF');
check(strcmp(a.Terminator, 'CR/LF'), 'CR/LF set', '%s', disp(a.Terminator));
% CR/LF whole in one read, and split across two reads: the LF comes 300 ms
% after the CR, while readline waits, or once the CR is already kept. A
% readline that loses the CR at the end of one read never sees the
% terminator, times out and returns the CR and LF with the text.
a.Timeout = 5;
crlf = {'SEND 68690D0A',       0, 'in one read'
        'SEND 68690D +300 0A', 0, 'split, readline waiting'
        'SEND 68690D +300 0A', 3, 'split, the CR already kept'};
for r = 1:size(crlf, 1)
  writeline(a, crlf{r, 1});
  if crlf{r, 2} > 0
    wait_bytes(a, crlf{r, 2}, 5);
  end
  lastwarn('');
  said = evalc('got = readline(a);');   % a timeout's warning, kept off the test's output
  [~, id] = lastwarn();
  check(strcmp(got, 'hi') && isempty(id) && a.NumBytesAvailable == 0, ['CR/LF ' crlf{r, 3}], ...
        '[%s] %s', num2str(double(got)), id);
end
a.Timeout = 10;
configureTerminator(a, 62, 'LF');
check(isequal(a.Terminator, {62, 'LF'}), 'separate terminators', '%s', disp(a.Terminator));
writeline(a, 'SEND 3E 2A3E');
l1 = readline(a);
l2 = readline(a);
check(isempty(l1) && strcmp(l2, '*'), 'byte terminator', '[%s|%s]', l1, l2);
configureTerminator(a, 'LF');

% A timeout returns what came, warns with an identifier and stays bounded.
a.Timeout = 0.4;
writeline(a, 'SEND 7879');
lastwarn('');
t0 = tic;
said = evalc('got = read(a, 5);');   % the warning, kept off the test's output
took = toc(t0);
[~, id] = lastwarn();
check(~isempty(strfind(said, 'timed out after 0.4 s: 2 of 5 bytes came')), 'the warning says it', '%s', said);
check(isempty(strfind(said, 'take_bytes')) && isempty(strfind(said, 'timed_out')), ...
      'the warning shows none of the object''s own functions', '%s', said);
check(strcmp(getfield(warning('query', 'backtrace'), 'state'), 'on'), 'the backtrace setting restored');
check(isequal(got, [120 121]) && strcmp(id, 'uartbox:timeout'), 'read timeout returns what came', ...
      '%s [%s]', num2str(got), id);
check(took >= 0.4 && took < 2.5, 'read timeout bounded', '%.3f s', took);
writeline(a, 'SEND 2A2B');
lastwarn('');
t0 = tic;
said = evalc('got = readline(a);');
took = toc(t0);
[~, id] = lastwarn();
check(strcmp(got, '*+') && strcmp(id, 'uartbox:timeout') && took < 2.5, 'readline timeout', ...
      '[%s] %s %.3f s', got, id, took);
% Two uint16 asked, three bytes come: one whole value, the odd byte kept.
writeline(a, 'SEND 010203');
wait_bytes(a, 3, 5);
lastwarn('');
said = evalc('got = read(a, 2, ''uint16'');');
[~, id] = lastwarn();
check(isequal(got, 513) && strcmp(id, 'uartbox:timeout') && a.NumBytesAvailable == 1, ...
      'whole values only on a timeout', '%s [%s] %d kept', num2str(got), id, a.NumBytesAvailable);
flush(a, 'input');
check(a.NumBytesAvailable == 0, 'flush input');
a.Timeout = 10;

% A setting changes the open port: bytes received before are kept, and so
% are those that come while it changes. The pty takes any rate, so the
% device answers at each. 5 s leaves a busy machine room and still catches
% a change that waits on something that does not come.
writeline(a, 'SEND 6B6570740A');
writeline(a, 'BURST 3000 9');
t0 = tic;
a.BaudRate = 9600;
took = toc(t0);
check(took < 5, 'a setting change is quick', '%.3f s', took);
a.Parity = 'even';
a.StopBits = 2;
setDTR(a, false);
setRTS(a, true);
check(a.BaudRate == 9600 && strcmp(readline(a), 'kept'), 'kept across a change');
check(isequal(read(a, 3000), simseq(3000, 9)), 'nothing lost while the settings changed');
check(strcmp(a.Parity, 'even') && a.StopBits == 2 && strcmp(writeread(a, 'PING'), 'PONG'), ...
      'answers after the changes');
% A refused setting leaves the old one in force.
msg = '';
try
  a.StopBits = 1.5;
catch err
  msg = err.identifier;
end
check(strcmp(msg, 'uartbox:settingRefused') && a.StopBits == 2 && strcmp(writeread(a, 'PING'), 'PONG'), ...
      'refused setting keeps the old', '%s', msg);

s = getpinstatus(a);
check(isequal(sort(fieldnames(s))', sort({'ClearToSend', 'DataSetReady', 'CarrierDetect', 'RingIndicator'})) ...
      && islogical(s.ClearToSend), 'getpinstatus');

a.UserData = struct('k', 1);
check(a.UserData.k == 1, 'UserData');

% Octave serialport's forms: the rate by name, set and get with names in
% any case, get(p) as a struct of every public property.
clear b p
b = uartboxport('COM2', 'BaudRate', 9600, 'Timeout', 0.3, 'parity', 'even', 'Tag', 'second');
check(b.BaudRate == 9600 && b.Timeout == 0.3 && strcmp(b.Parity, 'even') && strcmp(b.Tag, 'second') ...
      && strcmp(writeread(b, 'PING'), 'PONG'), 'constructor with every setting by name');
set(b, 'timeout', 3, 'BAUDRATE', 19200);
set(b, struct('Tag', 'renamed'));
check(b.Timeout == 3 && get(b, 'baudrate') == 19200 && strcmp(get(b, 'TAG'), 'renamed') ...
      && isequal(get(b, {'Timeout', 'StopBits'}), {3, 1}), 'set and get');
all_props = get(b);
check(isstruct(all_props) && all_props.BaudRate == 19200 && strcmp(all_props.Port, 'COM2') ...
      && isfield(all_props, 'NumBytesAvailable') && strcmp(all_props.Terminator, 'LF'), 'get(p)');
check(strcmp(writeread(b, 'PING'), 'PONG'), 'answers after set');

% Definite-length blocks from the device: what comes before the # is
% dropped, what comes after the block stays; a block whose length is not
% whole values of its type gives the whole ones.
blocks = {
  'SEND 4142 2331 35 68656C6C6F 0A',                     'char',   'hello',      [10]
  'SEND 23 32 3130 0100020003000400 +200 0500 2A',       'uint16', 1:5,          [42]
  'SEND 233130 0A',                                      'uint8',  zeros(1, 0), [10]
  'SEND 233135 0102030405 233133 AABBCC',                   'int16',  [513 1027],   [35 49 51 170 187 204]
};
b.Timeout = 5;
for r = 1:size(blocks, 1)
  writeline(b, blocks{r, 1});
  got = readbinblock(b, blocks{r, 2});
  wait_bytes(b, numel(blocks{r, 4}), 5);
  rest = read(b, b.NumBytesAvailable);
  check(isequal(got, blocks{r, 3}) && isequal(rest, blocks{r, 4}), ['readbinblock ' blocks{r, 1}], ...
        '[%s] rest [%s]', num2str(double(got)), num2str(rest));
end
% No block before the Timeout: [] and a warning, what came dropped.
b.Timeout = 0.4;
writeline(b, 'SEND 414243');
lastwarn('');
said = evalc('got = readbinblock(b);');
[~, id] = lastwarn();
check(isempty(got) && strcmp(id, 'uartbox:timeout') && b.NumBytesAvailable == 0, 'readbinblock times out', ...
      '[%s] %s %d', num2str(got), id, b.NumBytesAvailable);
% A malformed header raises and drops what was held.
writeline(b, 'SEND 23410A');
id = '';
try
  readbinblock(b);
catch err
  id = err.identifier;
end
check(strcmp(id, 'uartbox:badBlock') && b.NumBytesAvailable == 0, 'a malformed block', '%s', id);
% Blocks to the device, each followed by the write terminator: the device
% answers a line it does not know with ERR and the line.
b.Timeout = 5;
sent = {
  'ECHO hi', 'char',   'little-endian', 'ERR #17ECHO hi'
  [16961 17475], 'uint16', 'little-endian', 'ERR #14ABCD'
  [16706 17220], 'uint16', 'big-endian',    'ERR #14ABCD'
  repmat('x', 1, 12), 'string', 'little-endian', ['ERR #212' repmat('x', 1, 12)]
};
for r = 1:size(sent, 1)
  b.ByteOrder = sent{r, 3};
  writebinblock(b, sent{r, 1}, sent{r, 2});
  reply = readline(b);
  check(strcmp(reply, sent{r, 4}), ['writebinblock ' sent{r, 2} ' ' sent{r, 3}], '%s', reply);
end
b.ByteOrder = 'little-endian';

% Callbacks in a script: pause runs none (and no method of the object
% does); uartboxcallbacks() runs those due, each line once.
b.UserData = {};
configureCallback(b, 'terminator', @(src, evt) set(src, 'UserData', [src.UserData, {readline(src)}]));
writeline(b, 'SEND 610A620A630A');
wait_bytes(b, 6, 5);
check(isempty(b.UserData) && b.NumBytesAvailable == 6, 'no callback in pause or in the object''s methods');
t0 = tic;
while numel(b.UserData) < 3 && toc(t0) < 5
  uartboxcallbacks();
  pause(0.02);
end
check(isequal(b.UserData, {'a', 'b', 'c'}) && b.NumBytesAvailable == 0, 'uartboxcallbacks runs them', '%s', ...
      strjoin(b.UserData, '|'));
% Events of 3 bytes, read as CR/LF lines: each event sets aside a line's
% CR without its LF, which readline then takes from the port.
configureTerminator(b, 'CR/LF', 'LF');
b.UserData = {};
configureCallback(b, 'byte', 3, @(src, evt) set(src, 'UserData', [src.UserData, {readline(src)}]));
writeline(b, 'SEND 61620D0A63640D0A');
wait_bytes(b, 8, 5);
runCallbacks(b);
check(isequal(b.UserData, {'ab', 'cd'}) && b.NumBytesAvailable == 0, 'a CR/LF split between the event and the port', ...
      '%s', strjoin(b.UserData, '|'));
configureTerminator(b, 'LF');
% A callback that asks for more than came: whole values of what there is,
% the odd byte kept in order for the next read.
b.UserData = {};
b.Timeout = 0.3;
configureCallback(b, 'byte', 3, @(src, evt) set(src, 'UserData', {read(src, 2, 'uint16')}));
writeline(b, 'SEND 010203');
wait_bytes(b, 3, 5);
was = warning('off', 'uartbox:timeout');
runCallbacks(b);
warning(was);
writeline(b, 'SEND 04');
check(isequal(b.UserData, {513}) && isequal(read(b, 2), [3 4]), 'whole values of an event and the port', '%s', ...
      mat2str(b.UserData{1}));
b.Timeout = 5;
configureCallback(b, 'off');
check(uartboxcallbacks() == 0 && strcmp(b.BytesAvailableFcnMode, 'off'), 'off');

% One port each in the engine; clearing the objects closes them.
check(numel(engine_ports()) == 2, 'one port each in the engine', '%s', mat2str(engine_ports()));
clear a b p   % p: the loop above left it naming b
check(isempty(engine_ports()), 'no port left open in the engine', '%s', mat2str(engine_ports()));
disp('done')
