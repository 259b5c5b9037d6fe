function [out, timedout] = uartboxread(varargin)
% uartboxread  Read n bytes or one line from the open uartbox port, with a timeout.
%
%   data = uartboxread(n, timeout)
%   line = uartboxread('terminator', term, timeout)
%   [data, timedout] = uartboxread(...)
%   rest = uartboxread('rest')
%
% Reads from the port opened by uartbox('COMn', ...) (Init); with no port
% open it raises an error that says so. Getc, uartbox([]), returns whatever
% arrived so far; uartboxread calls it until it has what was asked for or
% the timeout has passed.
%
%   n         how many bytes: returns exactly n bytes, or fewer on a timeout.
%   term      where a line ends: 'CR' (13), 'LF' (10), 'CR/LF' (13 10), or any
%             byte string, e.g. [13 10 62] or '>'. The line returned
%             includes the terminator. The names win over their letters:
%             to wait for the text LF itself, pass uint8('LF').
%   timeout   seconds to wait, 0 or more; Inf waits as long as it takes
%             (Ctrl-C stops it, and keeps what came for the next call).
%             With 0, uartboxread takes what has arrived and does not wait.
%
%   data, line  1-by-k double row of byte values 0-255, like Getc.
%               char(line) gives the text.
%   timedout    true if the timeout passed first; data then holds every
%               byte that came (none is lost), false otherwise.
%
% When the device goes (an adapter unplugged, the other side of a
% pseudo-terminal closed) uartboxread returns what it can from the bytes
% that came before, then raises uartbox:deviceGone instead of waiting;
% the bytes it could not use stay for uartboxread('rest'), and every call
% after it raises the same until clear uartboxread. Its other
% errors are uartbox:badArgument and uartbox:notOpen (no port open).
%
% Bytes that arrived after what was asked for are kept for the next
% uartboxread call. The extension cannot take them back, so a direct Getc
% does not see them:
%   rest = uartboxread('rest')   hands the kept bytes over and forgets them
%   clear uartboxread            drops them (do this after clear uartbox
%                                when the next Init is for another device)
%
% uartboxread waits with pause between Getc calls, at most 20 ms and a
% tenth of the timeout, so it never keeps a processor busy. Bytes reach
% Getc at the Sleep interval given to Init (default 100 ms), except a
% reply after a Putc, which wakes the reader: that one within a few ms.
%
% Examples:
%   uartbox('COM1', 115200, 8, 0, 1, 0, 10);
%   uartbox(uint8(sprintf('ID?\n')));
%   [line, late] = uartboxread('terminator', 'LF', 1);
%   if late, disp('no answer within 1 s'), else disp(char(line)), end
%
%   frame = uartboxread(6, 0.5);              % a 6-byte binary frame
%   got = [uartboxread('rest'), uartbox([])];  % all received, kept bytes first
%
% See also uartbox, uartboxports.

persistent kept gone_at
if isempty(kept)
  kept = zeros(1, 0);
end
if isempty(gone_at)
  gone_at = 0;   % the reader's last error once the device has gone: it is told once
end
timedout = false;

if nargin == 1 && ischar(varargin{1}) && strcmpi(varargin{1}, 'rest')
  out = kept;
  kept = zeros(1, 0);
  return;
end

if nargin == 2 && isnumeric(varargin{1})
  n = varargin{1};
  if ~isscalar(n) || ~isreal(n) || n < 0 || n ~= floor(n) || isinf(n)
    error('uartbox:badArgument', 'uartboxread: n must be a whole number of bytes, 0 or more');
  end
  n = double(n);
  term = [];
  timeout = varargin{2};
elseif nargin == 3 && ischar(varargin{1}) && strcmpi(varargin{1}, 'terminator')
  n = 0;
  term = terminator_bytes(varargin{2});
  timeout = varargin{3};
else
  error('uartbox:badArgument', 'uartboxread: use uartboxread(n, timeout), uartboxread(''terminator'', term, timeout) or uartboxread(''rest'')');
end
if ~isnumeric(timeout) || ~isscalar(timeout) || ~isreal(timeout) || isnan(timeout) || timeout < 0
  error('uartbox:badArgument', 'uartboxread: timeout must be a number of seconds, 0 or more');
end
timeout = double(timeout);
step = min(0.02, timeout / 10);

t0 = tic;
searched = 0;   % bytes of kept already searched for the terminator
polled = false;
while true
  if isempty(term)
    stop = 0;
    if numel(kept) >= n
      stop = n;
    end
  else
    % Start early enough to find a terminator split across two Getc calls.
    from = max(1, searched - numel(term) + 2);
    hit = strfind(char(kept(from:end)), char(term));
    stop = 0;
    if ~isempty(hit)
      stop = from + hit(1) + numel(term) - 2;
    end
    searched = numel(kept);
  end
  if stop > 0 || (isempty(term) && n == 0)
    out = kept(1:stop);
    kept = kept(stop + 1:end);
    return;
  end
  if polled && toc(t0) >= timeout
    out = kept;
    kept = zeros(1, 0);
    timedout = true;
    return;
  end
  if polled
    pause(step);
  end
  % Kept in the persistent at once, so Ctrl-C during a wait loses nothing.
  [got, gone] = getc(polled);
  kept = [kept, got];
  polled = true;
  if gone > 0
    gone_at = gone;
  elseif ~isempty(got)
    gone_at = 0;   % a device that sends is there
  end
  if gone_at > 0 && ~satisfied(kept, n, term)
    error('uartbox:deviceGone', ['uartboxread: the device has gone (unplugged, or its other side ' ...
          'closed; the reader''s last error was %d). The %d bytes that came before are kept: ' ...
          'uartboxread(''rest'') returns them. Once it is back: clear uartbox uartboxread, then Init.'], ...
          gone_at, numel(kept));
  end
end
end

function ok = satisfied(kept, n, term)
if isempty(term)
  ok = numel(kept) >= n;
else
  ok = ~isempty(strfind(char(kept), char(term)));
end
end

function [got, gone] = getc(polled)
% Getc before Init prints the extension's usage text and raises an empty
% error: say instead that no port is open. The reader's read error (264)
% says the device has gone; whatever else the call prints is passed on.
got = zeros(1, 0);
gone = 0;
try
  text = evalc('got = uartbox([]);');
catch err
  if polled
    rethrow(err);
  end
  error('uartbox:notOpen', 'uartboxread: no port is open; open one first with uartbox(''COM1'', 9600, 8, 0, 1, 0) (Init).');
end
code = regexp(text, '\[uartbox\]264 lasterror=(\d+)', 'tokens', 'once');
if ~isempty(code)
  gone = max(1, str2double(code{1}));
end
fprintf('%s', text);
end

function t = terminator_bytes(term)
if ischar(term) && strcmpi(term, 'CR')
  t = 13;
elseif ischar(term) && strcmpi(term, 'LF')
  t = 10;
elseif ischar(term) && (strcmpi(term, 'CR/LF') || strcmpi(term, 'CRLF'))
  t = [13 10];
else
  t = [];
  if ischar(term) || (isnumeric(term) && isreal(term))
    t = double(term(:)');
  end
  if isempty(t) || any(t < 0 | t > 255 | t ~= floor(t))
    error('uartbox:badArgument', 'uartboxread: the terminator must be ''CR'', ''LF'', ''CR/LF'' or a string of byte values 0-255');
  end
end
end
