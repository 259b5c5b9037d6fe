function [t, k, v, updates] = logger(port, seconds, outfile, rate, plotfile, baud)
% LOGGER  Stream a sensor to a CSV file for a number of seconds, with a live
% plot that updates once a second.
%
%   [t, k, v, updates] = logger(port, seconds, outfile, rate, plotfile, baud)
%
% Every argument is optional:
%   port      the COM name of the device, default 'COM1'
%   seconds   how long to log, default 10
%   outfile   where the samples go, one line time_s,sample,value each,
%             default 'sensor_log.csv'
%   rate      samples per second asked of the device, default 20
%   plotfile  if set, the final plot is saved there (PNG), default ''
%   baud      default 115200
% Returns the samples' times t, numbers k and values v, and the number of
% plot updates.
%
% The device is uartsim (build/uartsim): RATE and STREAM TEXT start lines
% "S <k> <value>". Where there is no display the plot is drawn off-screen,
% and saved if plotfile is set. The file is opened only once the port is
% open; on an error and on Ctrl-C alike the device is told to stop, and
% the port and the file are closed.

if nargin < 1 || isempty(port), port = 'COM1'; end
if nargin < 2 || isempty(seconds), seconds = 10; end
if nargin < 3 || isempty(outfile), outfile = 'sensor_log.csv'; end
if nargin < 4 || isempty(rate), rate = 20; end
if nargin < 5, plotfile = ''; end
if nargin < 6 || isempty(baud), baud = 115200; end

uartbox(port, baud, 8, 0, 1, 0, 20);
closing = onCleanup(@stop_device);
clear uartboxread
fid = fopen(outfile, 'w');
if fid < 0
  error('logger: cannot write %s', outfile);
end
closing_file = onCleanup(@() fclose(fid));
fprintf(fid, 'time_s,sample,value\n');

% The plot: a window where there is a display, else drawn off-screen.
headless = ~ispc && isempty(getenv('DISPLAY')) && isempty(getenv('WAYLAND_DISPLAY'));
fig = [];
try
  visible = 'on';
  if headless
    visible = 'off';
    if exist('OCTAVE_VERSION', 'builtin')
      warning('off', 'Octave:gnuplot-graphics');
      graphics_toolkit('gnuplot');   % draws without a display
    end
  end
  fig = figure('visible', visible);
  trace = plot(NaN, NaN, '.-');
  ax = gca;
  xlabel('time [s]');
  ylabel('value');
  grid on;
catch err
  fprintf('No plot (%s); logging to %s only.\n', err.message, outfile);
  fig = [];
end
if headless && ~isempty(fig)
  closing_fig = onCleanup(@() close(fig));
end

t = zeros(1, 0);
k = zeros(1, 0);
v = zeros(1, 0);
updates = 0;
uartbox(uint8(sprintf('RATE %d\nSTREAM TEXT\n', rate)));
t0 = tic;
next_update = 1;
pending = zeros(1, 0);
while toc(t0) < seconds
  % Wait for a line at most until the next plot update.
  wait = max(0, min(next_update, seconds) - toc(t0));
  [line, late] = uartboxread('terminator', 'LF', wait);
  line = [pending, line];
  if late
    pending = line;   % cut by the timeout: the rest comes in the next read
  else
    pending = zeros(1, 0);
    s = sscanf(char(line), 'S %d %f');
    if numel(s) == 2
      t(end + 1) = toc(t0);
      k(end + 1) = s(1);
      v(end + 1) = s(2);
      fprintf(fid, '%.3f,%d,%.4f\n', t(end), s(1), s(2));
    end
  end
  if toc(t0) >= next_update
    next_update = next_update + 1;
    updates = updates + 1;
    if exist('OCTAVE_VERSION', 'builtin')
      fflush(fid);   % what was logged survives a crash
    end
    if ~isempty(fig)
      set(trace, 'XData', t, 'YData', v);
      title(ax, sprintf('%d samples on %s', numel(v), port));
      drawnow;
    end
    if isempty(v)
      fprintf('%3.0f s: no samples yet\n', toc(t0));
    else
      fprintf('%3.0f s: %d samples, last %.3f\n', toc(t0), numel(v), v(end));
    end
  end
end
clear closing closing_file
fprintf('Logged %d samples in %g s to %s.\n', numel(v), seconds, outfile);
if ~isempty(fig)
  set(trace, 'XData', t, 'YData', v);
  if ~isempty(plotfile)
    print(fig, '-dpng', plotfile);
    fprintf('Plot saved to %s.\n', plotfile);
  end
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
