function ports = uartboxports()
% uartboxports  List the serial ports uartbox can open, and the devices no COM name reaches.
%
%   uartboxports
%   ports = uartboxports
%
% Called without an output, prints one line per port and, for each serial
% device that no COM name reaches, the command that maps it. With an
% output, prints nothing and returns a 1-by-N struct array:
%
%   name     'COM3', or '' when no COM name reaches the device
%   device   the device file it reaches, e.g. '/dev/ttyUSB0' ('\Device\Serial0'
%            on Windows)
%   byid     its stable name in /dev/serial/by-id, or ''
%   held     true if another process has the device open, with its
%            process id and name in holders; false when free or when
%            this cannot be seen (always false on Windows)
%   holders  e.g. '4242 minicom', or ''
%   vendor, product, serial, usbid
%            what the USB adapter reports ('FTDI', 'FT232R USB UART',
%            'A10K3XYZ', '0403:6001'), or ''
%   note     e.g. 'pseudo-terminal of 4242 uartsim', or ''
%   map      for a device no COM name reaches: the shell command that makes
%            it a COM port, e.g. ln -s /dev/serial/by-id/usb-... "$UARTBOX_PORTS/COM3"
%
% Ports come first, sorted by number, then the devices no COM name reaches.
%
% Linux: COMn is the entry COMn in the folder named by the environment
% variable UARTBOX_PORTS (usually a link to a device), or /dev/ttyS<n-1> when
% UARTBOX_PORTS is not set; built-in ports with no UART behind them (sysfs
% type 0) are left out. Other serial devices are /dev/ttyUSB*, /dev/ttyACM*,
% built-in ports outside the COM names, and whatever /dev/serial/by-id
% reaches. Holders are found in /proc: processes of other users are seen
% only when Octave runs as root. The process at the other end of a
% pseudo-terminal (a simulator or terminal program) is its device, not a
% holder; it is named in note.
%
% Windows: the names in the registry's list of serial ports
% (HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM), sorted by number.
%
% Examples:
%   uartboxports                        % what is there, and how to map it
%   p = uartboxports;
%   free = p(~[p.held] & ~cellfun(@isempty, {p.name}));
%   if ~isempty(free), uartbox(free(1).name, 9600, 8, 0, 1, 0); end
%
% See also uartbox, uartboxread.

if ispc
  list = windows_ports();
  folder = '';
  notes = {};
else
  [list, folder, notes] = linux_ports();
end
if nargout > 0
  ports = list;
  return;
end
print_ports(list, folder, notes);
end

function list = windows_ports()
% Not runnable here: written to the documented winqueryreg forms only.
list = new_list();
key = 'HARDWARE\DEVICEMAP\SERIALCOMM';
try
  values = winqueryreg('name', 'HKEY_LOCAL_MACHINE', key);
catch
  values = {};   % the key is absent when no serial port exists
end
if ischar(values)
  values = {values};
end
nums = zeros(1, 0);
for i = 1:numel(values)
  name = winqueryreg('HKEY_LOCAL_MACHINE', key, values{i});
  e = new_entry();
  e.name = name;
  e.device = values{i};
  n = com_number(name);
  if n == 0
    e.note = 'uartbox opens COM1 to COM99 only';
    n = Inf;
  end
  list(end + 1) = e;
  nums(end + 1) = n;
end
[~, order] = sort(nums);
list = list(order);
end

function [list, folder, notes] = linux_ports()
% The Linux part uses Octave's file functions (glob, readlink,
% canonicalize_file_name): the extension runs in Octave there.
% UARTBOX_TEST_ROOT, for the tests only, moves /dev, /sys and /proc.
root = getenv('UARTBOX_TEST_ROOT');
dev = [root '/dev'];
sys = [root '/sys'];
proc = [root '/proc'];
notes = {};
list = new_list();
folder = getenv('UARTBOX_PORTS');

% COM names and what they reach.
if ~isempty(folder)
  if exist(folder, 'dir') ~= 7
    notes{end + 1} = sprintf('UARTBOX_PORTS=%s is not a folder: every COM name fails to open (error 3).', folder);
  else
    found = dir(folder);
    nums = zeros(1, 0);
    for i = 1:numel(found)
      n = com_number(found(i).name);
      if n > 0
        nums(end + 1) = n;
      end
    end
    for n = sort(nums)
      name = sprintf('COM%d', n);
      entry = fullfile(folder, name);
      target = canonicalize_file_name(entry);
      if isempty(target)
        [to, err] = readlink(entry);
        if err ~= 0
          to = '?';
        end
        notes{end + 1} = sprintf('%s -> %s: not there, so Init fails with error 2.', name, to);
        continue;
      end
      e = new_entry();
      e.name = name;
      e.device = target;
      if uart_type(sys, target) == 0
        e.note = 'no UART behind it (sysfs type 0)';
      end
      list(end + 1) = e;
    end
  end
else
  for n = tty_numbers(glob([dev '/ttyS*']), 'ttyS')
    if n < 99 && uart_type(sys, sprintf('%s/ttyS%d', dev, n)) ~= 0
      e = new_entry();
      e.name = sprintf('COM%d', n + 1);
      e.device = sprintf('%s/ttyS%d', dev, n);
      list(end + 1) = e;
    end
  end
end

% Serial devices, and their stable names.
byid = glob([dev '/serial/by-id/*']);
byid_dev = cell(size(byid));
for i = 1:numel(byid)
  byid_dev{i} = canonicalize_file_name(byid{i});
end
others = [glob([dev '/ttyUSB*']); glob([dev '/ttyACM*']); byid_dev(:)];
for n = tty_numbers(glob([dev '/ttyS*']), 'ttyS')
  d = sprintf('%s/ttyS%d', dev, n);
  if uart_type(sys, d) > 0
    others{end + 1} = d;
  end
end
for i = 1:numel(others)
  others{i} = canonicalize_file_name(others{i});
end
others = unique(others(~cellfun(@isempty, others)));
reached = {list.device};
for i = 1:numel(others)
  if ~any(strcmp(others{i}, reached))
    e = new_entry();
    e.device = others{i};
    list(end + 1) = e;
  end
end

% Open files of every process we may look at.
[fd_pid, fd_target, masters] = open_files(proc, dev);
me = sprintf('%d', getpid());

% Numbers for the ln commands: free in the folder. Without one, setting
% UARTBOX_PORTS replaces the ttyS names, so every number is free.
used = zeros(1, 0);
if ~isempty(folder) && exist(folder, 'dir') == 7
  found = dir(folder);
  for i = 1:numel(found)
    used(end + 1) = com_number(found(i).name);
  end
end

for i = 1:numel(list)
  e = list(i);
  k = find(strcmp(e.device, byid_dev), 1);
  if ~isempty(k)
    e.byid = byid{k};
  end
  e = usb_info(e, sys);

  % The process at the master side of a pty is the device itself.
  device_side = {};
  tok = regexp(e.device, ['^' regexptranslate('escape', dev) '/pts/(\d+)$'], 'tokens', 'once');
  if ~isempty(tok)
    device_side = masters(strcmp(masters(:, 2), tok{1}), 1);
    if isempty(e.note)
      e.note = 'pseudo-terminal';
    end
    if ~isempty(device_side)
      e.note = sprintf('%s of %s', e.note, process_names(proc, unique(device_side), me));
    end
  end
  pids = unique(fd_pid(strcmp(fd_target, e.device)));
  pids = pids(~ismember(pids, device_side));
  e.held = ~isempty(pids);
  e.holders = process_names(proc, pids, me);

  if isempty(e.name)
    n = 1;
    while any(used == n)
      n = n + 1;
    end
    used(end + 1) = n;
    src = e.byid;
    if isempty(src)
      src = e.device;
    end
    e.map = sprintf('ln -s %s "$UARTBOX_PORTS/COM%d"', src, n);
  end
  list(i) = e;
end
end

function [fd_pid, fd_target, masters] = open_files(proc, dev)
% Every fd link we can read, as process id and target; masters holds
% {pid, pty number} for each pty master seen.
links = glob([proc '/[0-9]*/fd/*']);
fd_pid = cell(numel(links), 1);
fd_target = cell(numel(links), 1);
masters = cell(0, 2);
keep = false(numel(links), 1);
ptmx = {[dev '/ptmx'], [dev '/pts/ptmx']};
for i = 1:numel(links)
  [to, err] = readlink(links{i});
  if err ~= 0 || isempty(to) || to(1) ~= '/'
    continue;
  end
  parts = regexp(links{i}, '/([0-9]+)/fd/([0-9]+)$', 'tokens', 'once');
  if isempty(parts)
    continue;
  end
  fd_pid{i} = parts{1};
  fd_target{i} = to;
  keep(i) = true;
  if any(strcmp(to, ptmx))
    info = read_text(sprintf('%s/%s/fdinfo/%s', proc, parts{1}, parts{2}));
    idx = regexp(info, 'tty-index:\s*(\d+)', 'tokens', 'once');
    if ~isempty(idx)
      masters(end + 1, :) = {parts{1}, idx{1}};
    end
  end
end
fd_pid = fd_pid(keep);
fd_target = fd_target(keep);
end

function text = process_names(proc, pids, me)
names = cell(1, numel(pids));
for i = 1:numel(pids)
  comm = strtrim(read_text(sprintf('%s/%s/comm', proc, pids{i})));
  names{i} = sprintf('%s %s', pids{i}, comm);
  if strcmp(pids{i}, me)
    names{i} = [names{i} ' (this Octave)'];
  end
end
text = strjoin(names, ', ');
end

function e = usb_info(e, sys)
% The USB device is an ancestor of the tty's device in sysfs: the
% interface for ttyACM, one level further for ttyUSB.
[~, base] = fileparts(e.device);
d = canonicalize_file_name(sprintf('%s/class/tty/%s/device', sys, base));
for up = 1:4
  if isempty(d) || numel(d) <= numel(sys)
    return;
  end
  if exist([d '/idVendor'], 'file')
    e.vendor = strtrim(read_text([d '/manufacturer']));
    e.product = strtrim(read_text([d '/product']));
    e.serial = strtrim(read_text([d '/serial']));
    e.usbid = sprintf('%s:%s', strtrim(read_text([d '/idVendor'])), strtrim(read_text([d '/idProduct'])));
    return;
  end
  d = fileparts(d);
end
end

function t = uart_type(sys, device)
% The 8250 driver's port type; 0 means no UART answered. -1: not known.
t = -1;
[~, base] = fileparts(device);
v = str2double(read_text(sprintf('%s/class/tty/%s/type', sys, base)));
if ~isnan(v)
  t = v;
end
end

function nums = tty_numbers(paths, prefix)
nums = zeros(1, 0);
for i = 1:numel(paths)
  [~, base] = fileparts(paths{i});
  tok = regexp(base, ['^' prefix '(\d+)$'], 'tokens', 'once');
  if ~isempty(tok)
    nums(end + 1) = str2double(tok{1});
  end
end
nums = sort(nums);
end

function n = com_number(name)
% 1 to 99 for "COMn", else 0.
n = 0;
tok = regexp(name, '^COM([1-9][0-9]?)$', 'tokens', 'once');
if ~isempty(tok)
  n = str2double(tok{1});
end
end

function text = read_text(file)
text = '';
fid = fopen(file, 'r');
if fid < 0
  return;
end
text = fread(fid, [1, Inf], '*char');
fclose(fid);
end

function e = new_entry()
e = struct('name', '', 'device', '', 'byid', '', 'held', false, 'holders', '', ...
           'vendor', '', 'product', '', 'serial', '', 'usbid', '', 'note', '', 'map', '');
end

function list = new_list()
list = new_entry();
list = list([]);
list = reshape(list, 1, 0);
end

function print_ports(list, folder, notes)
if ispc
  fprintf('COM ports in the registry:\n');
elseif isempty(folder)
  fprintf('COM ports (UARTBOX_PORTS is not set, so COMn is /dev/ttyS<n-1>):\n');
else
  fprintf('COM ports (COMn is %s/COMn):\n', folder);
end
named = ~cellfun(@isempty, {list.name});
if ~any(named)
  fprintf('  none\n');
end
rows = find(named);
for i = rows
  e = list(i);
  state = 'free';
  if e.held
    state = ['held by ' e.holders];
  end
  fprintf('  %-5s %-20s %s%s\n', e.name, e.device, state, describe(e));
end
for i = 1:numel(notes)
  fprintf('  %s\n', notes{i});
end
rest = list(~named);
if ~isempty(rest)
  fprintf('Serial devices no COM name reaches:\n');
  for i = 1:numel(rest)
    e = rest(i);
    state = '';
    if e.held
      state = [', held by ' e.holders];
    end
    fprintf('  %s%s%s\n', e.device, state, describe(e));
    if ~isempty(e.byid)
      fprintf('    %s\n', e.byid);
    end
    fprintf('    map it: %s\n', e.map);
  end
  if isempty(folder)
    fprintf(['  To map: mkdir -p ~/ports; export UARTBOX_PORTS=~/ports; then run the ln\n' ...
             '  command and start Octave from that shell. COM names then come only from\n' ...
             '  that folder: link /dev/ttyS<n-1> there too for a built-in port.\n']);
  elseif exist(folder, 'dir') ~= 7
    fprintf('  To map: mkdir -p "$UARTBOX_PORTS" first.\n');
  end
end
if ~ispc && getuid() ~= 0
  fprintf('Processes of other users cannot be seen unless run as root: a port shown free may be held by one.\n');
end
end

function text = describe(e)
parts = {};
usb = strtrim(sprintf('%s %s', e.vendor, e.product));
if ~isempty(e.usbid)
  usb = strtrim([usb ' (USB ' e.usbid ')']);
end
if ~isempty(e.serial)
  usb = [usb ' serial ' e.serial];
end
if ~isempty(usb)
  parts{end + 1} = usb;
end
if ~isempty(e.note)
  parts{end + 1} = e.note;
end
text = '';
if ~isempty(parts)
  text = ['  ' strjoin(parts, '; ')];
end
end
