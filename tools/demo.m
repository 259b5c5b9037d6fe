% uartbox demo: one session with a serial device that streams samples.
%
% Variables read if set before running this script (all optional):
%   port     = 'COM1';              % COMn: $UARTBOX_PORTS/COMn, else /dev/ttyS<n-1>
%   baud     = 115200;
%   seconds  = 4;                   % how long to stay busy while data streams in
%   rate     = 50;                  % samples per second the device sends
%   outfile  = 'demo_signal.png';   % where the plot goes
%   builddir = 'build';             % folder holding uartbox.mex
% The device is expected to speak uartsim's protocol ("ID?" and text lines
% "S <k> <value>"); anything else still gets received, counted and plotted
% as raw bytes.

if ~exist('port', 'var'), port = 'COM1'; end
if ~exist('baud', 'var'), baud = 115200; end
if ~exist('seconds', 'var'), seconds = 4; end
if ~exist('rate', 'var'), rate = 50; end
if ~exist('outfile', 'var'), outfile = 'demo_signal.png'; end
if exist('builddir', 'var'), addpath(builddir); end

printf('Opening %s at %d baud, 8 data bits, no parity, 1 stop bit; the reader polls every 20 ms:\n', ...
       port, baud);
uartbox(port, baud, 8, 0, 1, 0, 20);

% Ask the device who it is. Samples keep arriving meanwhile: keep them all.
rx = zeros(1, 0);
uartbox(uint8(sprintf('ID?\n')));
t0 = tic;
idline = '';
while isempty(idline) && toc(t0) < 2
  pause(0.02);
  rx = [rx, uartbox([])];
  lines = strsplit(char(rx), "\n");
  hit = find(strncmp(lines(1:end - 1), 'ID ', 3), 1);
  if ~isempty(hit), idline = lines{hit}; end
end
if isempty(idline)
  printf('Sent "ID?" but no ID line came back within 2 s; carrying on with whatever arrives.\n');
else
  printf('Sent "ID?"; the device answered "%s" after %.0f ms.\n', idline, 1000 * toc(t0));
end

% Meanwhile the reader thread goes on collecting in the background.
printf('Busy for %g s with other work while the device streams...\n', seconds);
t0 = tic;
solved = 0;
while toc(t0) < seconds
  x = rand(200) \ rand(200, 1);
  solved = solved + 1;
end
d = uartbox([]);
rx = [rx, d];
printf('Solved %d linear systems meanwhile; then one Getc returned %d bytes.\n', solved, numel(d));

% Complete "S <k> <value>" lines only; the text after the last LF is cut off.
lines = strsplit(char(rx), "\n");
k = zeros(1, 0);
v = zeros(1, 0);
for i = 1:numel(lines) - 1
  s = sscanf(lines{i}, 'S %d %f');
  if numel(s) == 2
    k(end + 1) = s(1);
    v(end + 1) = s(2);
  end
end
if isempty(k)
  printf('No sample lines found in %d bytes received.\n', numel(rx));
else
  missing = (k(end) - k(1) + 1) - numel(k);
  printf('Received %d samples (#%d to #%d, %d missing), values %.3f to %.3f, mean %.3f.\n', ...
         numel(k), k(1), k(end), missing, min(v), max(v), mean(v));
end

[cts, dsr, ring, cd] = uartbox;
printf('Modem lines: CTS=%d DSR=%d RING=%d CD=%d (a pty has none, so all read 0).\n', ...
       cts, dsr, ring, cd);

printf('Closing the port; clearing the extension prints its usage banner:\n');
clear uartbox

% The plot needs gnuplot; everything above runs without it.
if isempty(file_in_path(getenv('PATH'), gnuplot_binary()))
  printf('No gnuplot here, so the plot was skipped; sudo apt-get install gnuplot-nox adds it.\n');
else
  warning('off', 'Octave:gnuplot-graphics');  % gnuplot can print a PNG without a display
  graphics_toolkit('gnuplot');
  h = figure('visible', 'off');
  if isempty(k)
    plot(rx, '.');
    xlabel('byte number');
    ylabel('byte value');
    title(sprintf('%d bytes received on %s', numel(rx), port));
  else
    plot(k / rate, v, '.-');
    xlabel('time [s]');
    ylabel('value');
    title(sprintf('%d samples received on %s with uartbox', numel(k), port));
  end
  grid on;
  print(h, '-dpng', outfile);
  close(h);
  printf('Plot of the received signal saved to %s\n', outfile);
end
