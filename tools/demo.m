% uartbox demo: one session with a serial device that streams samples.
%
% Variables read if set before running this script (all optional):
%   port     = 'COM1';              % COMn: $UARTBOX_PORTS/COMn, else /dev/ttyS<n-1>
%   baud     = 115200;
%   seconds  = 4;                   % how long to stay busy while data streams in
%   rate     = 50;                  % samples per second the device sends
%   outfile  = '/tmp/demo.png';     % the full path of the plot; by default
%                                   % demo_signal.png beside the extension
%   builddir = '/path/to/build';    % the full path of the folder holding the
%                                   % compiled uartbox; by default the build
%                                   % folder next to tools/, unless uartbox
%                                   % is on the path already
% The device is expected to speak uartsim's protocol ("ID?" and text lines
% "S <k> <value>"); anything else still gets received, counted and plotted
% as raw bytes.

if ~exist('port', 'var'), port = 'COM1'; end
if ~exist('baud', 'var'), baud = 115200; end
if ~exist('seconds', 'var'), seconds = 4; end
if ~exist('rate', 'var'), rate = 50; end
% run() works in the script's folder: the build is found from here.
if exist('builddir', 'var')
  addpath(builddir);
elseif exist('uartbox') ~= 3
  builddir = fullfile(fileparts(fileparts(mfilename('fullpath'))), 'build');
  if ~exist('OCTAVE_VERSION', 'builtin')
    if ispc
      builddir = fullfile(builddir, 'windows');
    else
      builddir = fullfile(builddir, 'matlab');
    end
  end
  addpath(builddir);
end
if ~exist('outfile', 'var'), outfile = fullfile(fileparts(which('uartbox')), 'demo_signal.png'); end

fprintf('Opening %s at %d baud, 8 data bits, no parity, 1 stop bit; the reader polls every 20 ms:\n', ...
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
  lines = strsplit(char(rx), char(10));
  hit = find(strncmp(lines(1:end - 1), 'ID ', 3), 1);
  if ~isempty(hit), idline = lines{hit}; end
end
if isempty(idline)
  fprintf('Sent "ID?" but no ID line came back within 2 s; carrying on with whatever arrives.\n');
else
  fprintf('Sent "ID?"; the device answered "%s" after %.0f ms.\n', idline, 1000 * toc(t0));
end

% Meanwhile the reader thread goes on collecting in the background.
fprintf('Busy for %g s with other work while the device streams...\n', seconds);
t0 = tic;
solved = 0;
while toc(t0) < seconds
  x = rand(200) \ rand(200, 1);
  solved = solved + 1;
end
d = uartbox([]);
rx = [rx, d];
fprintf('Solved %d linear systems meanwhile; then one Getc returned %d bytes.\n', solved, numel(d));

% Complete "S <k> <value>" lines only; the text after the last LF is cut off.
lines = strsplit(char(rx), char(10));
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
  fprintf('No sample lines found in %d bytes received.\n', numel(rx));
else
  missing = (k(end) - k(1) + 1) - numel(k);
  fprintf('Received %d samples (#%d to #%d, %d missing), values %.3f to %.3f, mean %.3f.\n', ...
          numel(k), k(1), k(end), missing, min(v), max(v), mean(v));
end

[cts, dsr, ring, cd] = uartbox;
fprintf('Modem lines: CTS=%d DSR=%d RING=%d CD=%d (a pty has none, so all read 0).\n', ...
        cts, dsr, ring, cd);

fprintf('Closing the port; clearing the extension prints its usage banner:\n');
clear uartbox

% In Octave the plot needs gnuplot, Ghostscript (print -dpng goes through
% it) and a font for the axes' text; everything above runs without them. A
% plot that cannot be made is skipped with the reason and the package that
% adds what is missing, so that the session still ends well.
skipped = '';
add = '';
if exist('OCTAVE_VERSION', 'builtin')
  gs = getenv('GSC');
  if isempty(gs), gs = 'gs'; end
  if isempty(file_in_path(getenv('PATH'), gnuplot_binary()))
    skipped = 'No gnuplot here';
    add = 'gnuplot-nox';
  elseif isempty(file_in_path(getenv('PATH'), gs)) && ~exist(gs, 'file')
    skipped = 'No Ghostscript here (print -dpng needs it)';
    add = 'ghostscript';
  else
    warning('off', 'Octave:gnuplot-graphics');  % gnuplot can print a PNG without a display
    graphics_toolkit('gnuplot');
  end
end
if isempty(skipped)
  % Without a font Octave warns at every text before it fails: the reason
  % below says it once.
  warnings = warning();
  warning('off', 'all');
  h = [];
  try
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
  catch err
    skipped = sprintf('The plot failed (%s)', err.message);
    if ~isempty(strfind(err.message, 'ft_text_renderer')) || ~isempty(strfind(err.message, 'font'))
      add = 'fonts-freefont-otf';
    elseif ~isempty(strfind(lower(err.message), 'ghostscript'))
      add = 'ghostscript';
    end
  end
  if ~isempty(h) && ishandle(h), close(h); end
  warning(warnings);
end
if isempty(skipped)
  fprintf('Plot of the received signal saved to %s\n', outfile);
elseif isempty(add)
  fprintf('%s, so the plot was skipped.\n', skipped);
else
  fprintf('%s, so the plot was skipped; sudo apt-get install %s adds it.\n', skipped, add);
end
