function answers = request_reply(port, commands, timeout, baud)
% REQUEST_REPLY  Send command lines to a device and read the answer line to
% each, with a timeout.
%
%   answers = request_reply(port, commands, timeout, baud)
%
% Every argument is optional:
%   port      the COM name of the device, default 'COM1'
%   commands  a cell array of command lines (LF added to each), default
%             {'PING', 'ID?', 'ECHO hello'}
%   timeout   seconds to wait for each answer, default 1
%   baud      default 115200
% answers holds the text of each answer without its LF, '' where none came.
%
% The commands are those of uartsim, the simulated device (build/uartsim);
% for another device change commands, and the terminator if its answers
% end in CR or CR/LF. The port is closed at the end, on an error and on
% Ctrl-C alike.

if nargin < 1 || isempty(port), port = 'COM1'; end
if nargin < 2 || isempty(commands), commands = {'PING', 'ID?', 'ECHO hello'}; end
if nargin < 3 || isempty(timeout), timeout = 1; end
if nargin < 4 || isempty(baud), baud = 115200; end

% Sleep 10 ms: the reader passes answers on within 10 ms of their arrival.
uartbox(port, baud, 8, 0, 1, 0, 10);
closing = onCleanup(@close_port);
clear uartboxread   % bytes kept from an earlier session are not ours
answers = cell(size(commands));
for i = 1:numel(commands)
  % Drop what came unasked, so the next line read is the answer.
  uartboxread('rest');
  uartbox([]);
  uartbox(uint8(sprintf('%s\n', commands{i})));
  [line, late] = uartboxread('terminator', 'LF', timeout);
  if late
    answers{i} = '';
    fprintf('%-12s -> no answer within %g s (%d bytes came)\n', commands{i}, timeout, numel(line));
  else
    answers{i} = char(line(1:end - 1));
    fprintf('%-12s -> %s\n', commands{i}, answers{i});
  end
end
end

function close_port()
clear uartbox
clear uartboxread
end
