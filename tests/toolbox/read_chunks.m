% uartboxread against a scripted Getc (fake/uartbox.m): however the bytes
% are cut into Getc results, the reads must give the same lines and keep
% the same bytes; timeouts must return what came, and polling must pace.
global FAKE_CHUNKS FAKE_CALLS
FAKE_CALLS = 0;

stream = double(sprintf('ab\r\ncd\r\n\r\nx\ry'));
L = numel(stream);
% Every cut into two Getc results, with an empty Getc between, and every
% byte on its own.
cuts = {};
for i = 0:L
  cuts{end + 1} = {stream(1:i), zeros(1, 0), stream(i + 1:end)};
end
cuts{end + 1} = num2cell(stream);

% term, then the reads it must give, then what is left after them.
cases = {
  'CR/LF',       {'ab\r\n', 'cd\r\n', '\r\n'},        'x\ry'
  'lf',          {'ab\r\n', 'cd\r\n', '\r\n'},        'x\ry'
  'CR',          {'ab\r', '\ncd\r', '\n\r', '\nx\r'}, 'y'
  [13 10 13 10], {'ab\r\ncd\r\n\r\n'},                'x\ry'
  [100 13],      {'ab\r\ncd\r'},                      '\n\r\nx\ry'
  3,             {'ab\r', '\ncd', '\r\n\r', '\nx\r'}, 'y'
};
for c = 1:rows(cases)
  term = cases{c, 1};
  for k = 1:numel(cuts)
    clear uartboxread
    FAKE_CHUNKS = cuts{k};
    for r = 1:numel(cases{c, 2})
      want = double(sprintf(cases{c, 2}{r}));
      if ischar(term) || numel(term) > 1
        [got, late] = uartboxread('terminator', term, 2);
      else
        [got, late] = uartboxread(term, 2);
      end
      if ~check(~late && isequal(got, want), 'read', 'case %d, cut %d, read %d: got [%s], late %d', ...
                c, k, r, num2str(got), late)
        break;
      end
    end
    left = [uartboxread('rest'), FAKE_CHUNKS{:}];
    check(isequal(left, double(sprintf(cases{c, 3}))), 'kept', 'case %d, cut %d: left [%s]', ...
          c, k, num2str(left));
  end
end

% Several lines in one Getc; the bytes kept serve the next call of either
% form, and a Getc that follows sees only what came after.
clear uartboxread
FAKE_CHUNKS = {double(sprintf('one\ntwo\nthree')), double('!')};
a = uartboxread('terminator', 'LF', 1);
b = uartboxread('terminator', 'LF', 0);
c = uartboxread(3, 0);
rest = uartboxread('rest');
d = uartbox([]);
check(isequal(char(a), sprintf('one\n')) && isequal(char(b), sprintf('two\n')) && ...
      isequal(char(c), 'thr') && isequal(char(rest), 'ee') && isequal(char(d), '!'), ...
      'one Getc, several reads', '[%s] [%s] [%s] [%s] [%s]', char(a), char(b), char(c), char(rest), char(d));
check(isempty(uartboxread('rest')), 'rest forgets');

% clear uartboxread drops what was kept.
FAKE_CHUNKS = {double(sprintf('x\ny'))};
uartboxread('terminator', 'LF', 1);
clear uartboxread
check(isempty(uartboxread('rest')), 'clear drops kept bytes');

% Timeouts: what came is returned and flagged; the wait paces its Getc
% calls (at most one per 20 ms) and lasts at least the timeout.
for timeout = [0.2, 0.5]
  clear uartboxread
  FAKE_CHUNKS = {zeros(1, 0), double('ab')};
  FAKE_CALLS = 0;
  t0 = tic;
  [got, late] = uartboxread('terminator', 'CR/LF', timeout);
  took = toc(t0);
  check(late && isequal(char(got), 'ab'), 'timeout returns what came', '[%s] late %d', char(got), late);
  check(took >= timeout && took < timeout + 2, 'timeout length', '%.3f s for %.1f s', took, timeout);
  check(FAKE_CALLS >= 2 && FAKE_CALLS <= timeout / 0.02 + 3, 'poll pace', ...
        '%d Getc calls in %.1f s', FAKE_CALLS, timeout);
  check(isempty(uartboxread('rest')), 'nothing kept after a timeout');
end
FAKE_CHUNKS = {zeros(1, 0), double('abc')};
FAKE_CALLS = 0;
[got, late] = uartboxread(2, 0);
check(late && isempty(got) && FAKE_CALLS == 1, 'timeout 0 takes one Getc', '%d calls', FAKE_CALLS);
FAKE_CHUNKS = {};
[got, late] = uartboxread(0, 1);
check(~late && isequal(size(got), [1 0]), 'n = 0');

% Calls that must be refused.
bad = {{}, {2}, {-1, 1}, {1.5, 1}, {Inf, 1}, {1, -1}, {1, NaN}, {1, 'a'}, {[1 2], 1}, ...
       {'terminator', '', 1}, {'terminator', 256, 1}, {'terminator', {1}, 1}, ...
       {'terminator', 'LF'}, {'rest', 1}, {'other', 'LF', 1}};
for i = 1:numel(bad)
  try
    uartboxread(bad{i}{:});
    check(false, 'refused', 'call %d returned', i);
  catch err
    check(strncmp(err.message, 'uartboxread:', 12), 'refusal message', '%s', err.message);
  end
end
disp('done')
