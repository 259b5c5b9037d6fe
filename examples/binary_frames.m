% Binary protocol: fixed-length frames with a checksum, read with
% uartboxread(n, timeout), with resynchronisation after bytes that are not
% a frame.
%
% Set before running (all optional):
%   port    = 'COM1';
%   baud    = 115200;
%   seconds = 5;                 % how long to receive
%   start   = {'STREAM BIN'};    % command lines that start the frames
% Leaves the frames as rows [sequence value] in frames and the number of
% bytes that were not part of a frame in skipped.
%
% The frames are those of uartsim (build/uartsim) after STREAM BIN, 6 bytes:
%   A5 5A  seq  lo hi  sum
% seq counts 0-255, lo hi is a little-endian int16 of value*10000, and sum
% is (seq + lo + hi) mod 256. The OK that answers STREAM BIN is text, not a
% frame: it is skipped like any other stray byte.

if ~exist('port', 'var'), port = 'COM1'; end
if ~exist('baud', 'var'), baud = 115200; end
if ~exist('seconds', 'var'), seconds = 5; end
if ~exist('start', 'var'), start = {'STREAM BIN'}; end

frame_len = 6;
header = [165 90];   % A5 5A
uartbox(port, baud, 8, 0, 1, 0, 20);
clear uartboxread
frames = zeros(0, 2);
skipped = 0;
buf = zeros(1, 0);   % the start of a frame
try
  for i = 1:numel(start)
    uartbox(uint8([start{i}, 10]));
  end
  t0 = tic;
  while toc(t0) < seconds
    [more, late] = uartboxread(frame_len - numel(buf), 0.5);
    buf = [buf, more];
    if numel(buf) < frame_len
      continue;   % a timeout: keep the part and wait for the rest
    end
    if isequal(buf(1:2), header) && mod(sum(buf(3:5)), 256) == buf(6)
      raw = buf(4) + 256 * buf(5);
      if raw >= 32768
        raw = raw - 65536;
      end
      frames(end + 1, :) = [buf(3), raw / 10000];
      buf = zeros(1, 0);
    else
      % Not a frame here: drop up to the next A5 and try again from there.
      next = find(buf(2:end) == header(1), 1);
      if isempty(next)
        next = frame_len;
      end
      skipped = skipped + next;
      buf = buf(next + 1:end);
    end
  end
  uartbox(uint8(sprintf('STREAM OFF\n')));
catch err
  clear uartbox
  rethrow(err);
end
clear uartbox

if isempty(frames)
  fprintf('No frames in %g s; %d bytes were not frames.\n', seconds, skipped);
else
  gaps = mod(diff(frames(:, 1)) - 1, 256);
  fprintf('%d frames in %g s, %d missing by their sequence numbers, %d stray bytes skipped.\n', ...
          size(frames, 1), seconds, sum(gaps), skipped);
  fprintf('Values %.4f to %.4f, mean %.4f.\n', min(frames(:, 2)), max(frames(:, 2)), mean(frames(:, 2)));
end
