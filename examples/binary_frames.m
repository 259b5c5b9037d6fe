function [frames, skipped] = binary_frames(port, seconds, start, baud)
% BINARY_FRAMES  Fixed-length binary frames with a checksum, read with
% uartboxread(n, timeout), with resynchronisation after bytes that are not
% a frame.
%
%   [frames, skipped] = binary_frames(port, seconds, start, baud)
%
% Every argument is optional:
%   port     the COM name of the device, default 'COM1'
%   seconds  how long to receive, default 5
%   start    a cell array of command lines that start the frames, default
%            {'STREAM BIN'}
%   baud     default 115200
% Returns the frames as rows [sequence value] and the number of bytes that
% were not part of a frame.
%
% The frames are those of uartsim (build/uartsim) after STREAM BIN, 6 bytes:
%   A5 5A  seq  lo hi  sum
% seq counts 0-255, lo hi is a little-endian int16 of value*10000, and sum
% is (seq + lo + hi) mod 256. The OK that answers STREAM BIN is text, not a
% frame: it is skipped like any other stray byte. On an error and on
% Ctrl-C alike the device is told to stop and the port is closed.

if nargin < 1 || isempty(port), port = 'COM1'; end
if nargin < 2 || isempty(seconds), seconds = 5; end
if nargin < 3 || isempty(start), start = {'STREAM BIN'}; end
if nargin < 4 || isempty(baud), baud = 115200; end

frame_len = 6;
header = [165 90];   % A5 5A
uartbox(port, baud, 8, 0, 1, 0, 20);
closing = onCleanup(@stop_device);
clear uartboxread
frames = zeros(0, 2);
skipped = 0;
buf = zeros(1, 0);   % the start of a frame
for i = 1:numel(start)
  uartbox(uint8(sprintf('%s\n', start{i})));
end
t0 = tic;
while toc(t0) < seconds
  more = uartboxread(frame_len - numel(buf), 0.5);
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
clear closing

if isempty(frames)
  fprintf('No frames in %g s; %d bytes were not frames.\n', seconds, skipped);
else
  gaps = mod(diff(frames(:, 1)) - 1, 256);
  fprintf('%d frames in %g s, %d missing by their sequence numbers, %d stray bytes skipped.\n', ...
          size(frames, 1), seconds, sum(gaps), skipped);
  fprintf('Values %.4f to %.4f, mean %.4f.\n', min(frames(:, 2)), max(frames(:, 2)), mean(frames(:, 2)));
end
end

function stop_device()
% Best effort: the port may already be gone.
try
  uartbox(uint8(sprintf('STREAM OFF\n')));
catch
end
clear uartbox
clear uartboxread
end
