% Request and reply: send a command line, read the answer line with a
% timeout.
%
% Set before running (all optional):
%   port     = 'COM1';                          % the COM name of the device
%   baud     = 115200;
%   commands = {'PING', 'ID?', 'ECHO hello'};   % one line each, LF added
%   timeout  = 1;                               % seconds to wait for an answer
% Leaves the answers (text without the LF, '' where none came) in answers.
%
% The commands are those of uartsim, the simulated device (build/uartsim);
% for another device change commands, and the terminator if its answers end
% in CR or CR/LF.

if ~exist('port', 'var'), port = 'COM1'; end
if ~exist('baud', 'var'), baud = 115200; end
if ~exist('commands', 'var'), commands = {'PING', 'ID?', 'ECHO hello'}; end
if ~exist('timeout', 'var'), timeout = 1; end

% Sleep 10 ms: the reader passes answers on within 10 ms of their arrival.
uartbox(port, baud, 8, 0, 1, 0, 10);
clear uartboxread   % bytes kept from an earlier session are not ours
answers = cell(size(commands));
try
  for i = 1:numel(commands)
    % Drop what came unasked, so the next line read is the answer.
    uartboxread('rest');
    uartbox([]);
    uartbox(uint8([commands{i}, 10]));
    [line, late] = uartboxread('terminator', 'LF', timeout);
    if late
      answers{i} = '';
      fprintf('%-12s -> no answer within %g s (%d bytes came)\n', commands{i}, timeout, numel(line));
    else
      answers{i} = char(line(1:end - 1));
      fprintf('%-12s -> %s\n', commands{i}, answers{i});
    end
  end
catch err
  clear uartbox   % release the port also when something failed
  rethrow(err);
end
clear uartbox
