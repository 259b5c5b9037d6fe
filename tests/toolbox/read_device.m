% uartboxread through the extension against uartsim on COM1 (no pacing).
% SEND makes the device send given bytes, with pauses between groups.

% No port open yet: one sentence that names Init, and not the extension's
% usage text.
msg = '';
out = evalc('try, uartboxread(5, 0.1); catch err, msg = err.message; end');
check(isempty(out), 'nothing printed before Init', '[%s]', out);
check(strcmp(msg, 'uartboxread: no port is open; open one first with uartbox(''COM1'', 9600, 8, 0, 1, 0) (Init).'), ...
      'the sentence before Init', '[%s]', msg);

uartbox('COM1', 115200, 8, 0, 1, 0, 1);
say = @(text) uartbox(uint8(sprintf('%s\n', text)));

% A line in three Getc results, 150 ms apart.
say('SEND 6C696E65 +150 2031 +150 0A');
t0 = tic;
[line, late] = uartboxread('terminator', 'LF', 5);
took = toc(t0);
check(~late && isequal(char(line), sprintf('line 1\n')), 'split line', '[%s] late %d', char(line), late);
check(took >= 0.25, 'split line came in pieces', 'after %.3f s', took);

% CR now and LF 300 ms later: one CR/LF line, not a timeout.
say('SEND 68690D +300 0A');
[line, late] = uartboxread('terminator', 'CR/LF', 5);
check(~late && isequal(line, [104 105 13 10]), 'CR/LF across two reads', '[%s] late %d', num2str(line), late);

% Several lines in one write: the first read keeps the others.
say('SEND 610A620A630A');
a = uartboxread('terminator', 'LF', 5);
b = uartboxread('terminator', 'LF', 0);
c = uartboxread('terminator', 'LF', 0);
check(isequal(char([a b c]), sprintf('a\nb\nc\n')), 'lines of one write', '[%s]', char([a b c]));

% Timeouts, with what came before them.
t0 = tic;
[line, late] = uartboxread('terminator', 'LF', 0.3);
took = toc(t0);
check(late && isempty(line) && took >= 0.3 && took < 3, 'timeout, nothing', ...
      'late %d, %d bytes, %.3f s', late, numel(line), took);
say('SEND 010203');
[data, late] = uartboxread(5, 0.5);
check(late && isequal(data, [1 2 3]), 'timeout, short', 'late %d, [%s]', late, num2str(data));
say('SEND 68690D +800 0A');
[line, late] = uartboxread('terminator', 'CR/LF', 0.3);
check(late && isequal(line, [104 105 13]), 'timeout before LF', 'late %d, [%s]', late, num2str(line));
[line, late] = uartboxread('terminator', 'LF', 5);
check(~late && isequal(line, 10), 'LF after the timeout', 'late %d, [%s]', late, num2str(line));

% Binary: a seeded burst with 0x00 and 0xFF in it, and a binary terminator.
say('BURST 3000 5');
[data, late] = uartboxread(3000, 10);
want = simseq(3000, 5);
check(any(want == 0) && any(want == 255), 'burst has 0x00 and 0xFF');
check(~late && isequal(data, want), 'binary burst', 'late %d, %d bytes', late, numel(data));
say('SEND 4100FF42 00FF');
[head, late] = uartboxread('terminator', [0 255], 5);
check(~late && isequal(head, [65 0 255]), 'binary terminator', '[%s]', num2str(head));
[tail, late] = uartboxread(3, 5);
check(~late && isequal(tail, [66 0 255]), 'bytes after it', '[%s]', num2str(tail));

% The kept bytes go to uartboxread('rest'), then Getc has only later bytes.
say('SEND 610A62630A');
a = uartboxread('terminator', 'LF', 5);
say('SEND 64');
pause(0.2);   % lets the d reach the ring, so a rest that took a Getc shows
rest = uartboxread('rest');
[d, ok] = read_until(@(buf) numel(buf) >= 1, 5);
check(isequal(char(a), sprintf('a\n')) && isequal(char(rest), sprintf('bc\n')) && ok && isequal(char(d), 'd'), ...
      'rest before Getc', '[%s] [%s] [%s]', char(a), char(rest), char(d));
check(isempty(uartboxread('rest')), 'rest forgets');

% The device gone (its simulator, TB_SIM1, killed): a wait that cannot be
% met ends in uartbox:deviceGone, at once and every time after, with the
% bytes before it kept.
say('SEND 790A7A');
[line, late] = uartboxread('terminator', 'LF', 5);
system(['kill ' getenv('TB_SIM1')]);
ids = {};
t0 = tic;
for k = 1:2
  try
    uartboxread('terminator', 'LF', Inf);
  catch err
    ids{end + 1} = err.identifier;
  end
end
took = toc(t0);
check(~late && isequal(char(line), sprintf('y\n')) && isequal(ids, {'uartbox:deviceGone', 'uartbox:deviceGone'}) ...
      && took < 5, 'device gone', '%s, %.2f s', strjoin(ids, ' '), took);
check(isequal(char(uartboxread('rest')), 'z'), 'the byte before it kept');

clear uartbox uartboxread
disp('done')
