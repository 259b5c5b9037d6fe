% Logger: streams a sensor to a file for a number of seconds, with a live
% plot that updates once a second.
%
% Set before running (all optional):
%   port     = 'COM1';
%   baud     = 115200;
%   seconds  = 10;                 % how long to log
%   rate     = 20;                 % samples per second asked of the device
%   outfile  = 'sensor_log.csv';   % time_s,sample,value per line
%   plotfile = '';                 % if set, the final plot is saved there (PNG)
% Leaves the samples in t, k, v and the number of plot updates in updates.
%
% The device is uartsim (build/uartsim): RATE and STREAM TEXT start lines
% "S <k> <value>". Where there is no display the plot is drawn off-screen,
% and saved if plotfile is set.

if ~exist('port', 'var'), port = 'COM1'; end
if ~exist('baud', 'var'), baud = 115200; end
if ~exist('seconds', 'var'), seconds = 10; end
if ~exist('rate', 'var'), rate = 20; end
if ~exist('outfile', 'var'), outfile = 'sensor_log.csv'; end
if ~exist('plotfile', 'var'), plotfile = ''; end

fid = fopen(outfile, 'w');
if fid < 0
  error('logger: cannot write %s', outfile);
end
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

uartbox(port, baud, 8, 0, 1, 0, 20);
clear uartboxread
t = zeros(1, 0);
k = zeros(1, 0);
v = zeros(1, 0);
updates = 0;
try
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
  uartbox(uint8(sprintf('STREAM OFF\n')));
catch err
  fclose(fid);
  clear uartbox
  rethrow(err);
end
fclose(fid);
clear uartbox
fprintf('Logged %d samples in %g s to %s.\n', numel(v), seconds, outfile);
if ~isempty(fig)
  set(trace, 'XData', t, 'YData', v);
  if ~isempty(plotfile)
    print(fig, '-dpng', plotfile);
    fprintf('Plot saved to %s.\n', plotfile);
  end
  if headless
    close(fig);
  end
end
