function ports = uartboxports()
% uartboxports  List the serial ports uartbox can open, and why others will not open.
%
%   uartboxports
%   ports = uartboxports
%
% Called without an output, prints one line per port and per serial
% device: free, held (by which process), or why uartbox cannot or should
% not open it, with what fixes it. With an output, prints nothing and
% returns a 1-by-N struct array:
%
%   name     'COM3', or '' when no COM name reaches the device
%   device   the device it reaches, e.g. '/dev/ttyUSB0' ('\Device\Serial0'
%            on Windows)
%   byid     its stable name in /dev/serial/by-id, or ''
%   state    'free'           uartbox can open it
%            'held'           another process has it open (holders)
%            'no permission'  this user may not open it (note names the fix)
%            'console'        the kernel writes its console there
%            'no uart'        a built-in port with no UART behind it
%            'missing'        the COM name reaches nothing
%            'not serial'     the COM name reaches a file that is no
%                             serial device (a folder, /dev/null, ...)
%            Only 'free' ports are offered. Init refuses a COM name that
%            reaches the console and any name of a port with no UART; the
%            console's own path opens it, for whoever means it.
%   error    the last error uartbox's Init would print for it (0: opens):
%            2 missing, 3 UARTBOX_PORTS is set but names no folder, 5 held
%            or no permission, 1 not a serial device or no UART, 170 a COM
%            name that reaches the kernel's console
%   held     true if another process has the device open
%   holders  e.g. '4242 minicom', or ''; every process that has it open,
%            this one included (marked) while its uartbox holds it
%   vendor, product, serial, usbid
%            what the USB adapter reports ('FTDI', 'FT232R USB UART',
%            'A10K3XYZ', '0403:6001'), or ''
%   note     e.g. 'pseudo-terminal of 4242 uartsim', the fix for a
%            permission problem, or who else has open a port this
%            program's uartbox holds
%   map      for a device no COM name reaches: the shell command that makes
%            it a COM port, e.g. ln -s /dev/serial/by-id/usb-... "$UARTBOX_PORTS/COM3"
%
% Ports come first, sorted by number, then the devices no COM name reaches.
%
% Linux: uartbox opens a device by its path ('/dev/ttyUSB0', or better its
% stable name '/dev/serial/by-id/...'). COMn is the entry COMn in the folder
% named by the environment variable UARTBOX_PORTS, or /dev/ttyS<n-1> when
% UARTBOX_PORTS is not set at all. Serial devices are /dev/ttyUSB*,
% /dev/ttyACM*, what /dev/serial/by-id reaches and the built-in ports.
% The rules come from uartboxdevice, the compiled helper beside this file,
% which applies the ones uartbox itself opens by. Holders are the
% processes in /proc that have the device open: those of other users are
% seen only when run as root. The process at the other end of a
% pseudo-terminal (a simulator or terminal program) is its device, not a
% holder; it is named in note. Root passes the kernel's exclusive mode, as
% with every Linux serial program: a root process can open a port uartbox
% holds and take what arrives; the port's note then names it.
%
% Windows: the names in the registry's list of serial ports
% (HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM), sorted by number.
%
% Examples:
%   uartboxports                        % what is there, and how to use it
%   p = uartboxports;
%   free = p(strcmp({p.state}, 'free'));
%   if ~isempty(free)
%     port = free(1).name;
%     if isempty(port), port = free(1).device; end
%     uartbox(port, 9600, 8, 0, 1, 0);
%   end
%
% See also uartbox, uartboxport, uartboxread.

if ispc
  list = windows_ports();
  folder = '';
  ports_set = false;
  notes = {};
  admin = true;
else
  [list, folder, ports_set, notes, admin] = linux_ports();
end
if nargout > 0
  ports = list;
  return;
end
print_ports(list, folder, ports_set, notes, admin);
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

function [list, folder, ports_set, notes, admin] = linux_ports()
% UARTBOX_TEST_ROOT, for the tests only, moves /dev, /sys and /proc.
if exist('uartboxdevice') ~= 3
  error('uartboxports: the compiled helper uartboxdevice is missing; copy it from the build folder beside uartbox');
end
root = getenv('UARTBOX_TEST_ROOT');
dev = [root '/dev'];
notes = {};
list = new_list();
first = ask('COM1', root);
admin = first.admin;
folder = '';
ports_set = first.ports_set;
if ports_set
  folder = first.ports;
end

% COM names and what they reach.
if first.ports_set && isempty(folder)
  notes{end + 1} = ['UARTBOX_PORTS is set, but empty: every COM name fails to open (error 3). ' ...
                    'Set it to a folder of COM links, or unset it.'];
elseif first.ports_set && first.error == 3
  hint = '';
  if folder(1) == '~'
    hint = ' (the shell did not expand ~: write $HOME instead)';
  end
  notes{end + 1} = sprintf('UARTBOX_PORTS=%s is not a folder%s: every COM name fails to open (error 3).', folder, hint);
elseif first.ports_set
  nums = sort(com_numbers(dir(folder)));
  for n = nums
    name = sprintf('COM%d', n);
    info = ask(name, root);
    if info.error == 2 || (info.error == 1 && ~strcmp(info.state, 'no uart'))
      to = info.link;
      if isempty(to)
        to = info.path;
      end
      why = 'not there';
      if info.error == 1
        why = 'not a serial device';
      end
      notes{end + 1} = sprintf('%s -> %s: %s, so Init fails with error %d.', name, to, why, info.error);
    end
    list(end + 1) = entry(name, info);
  end
else
  found = dir([dev '/ttyS*']);
  for i = 1:numel(found)
    tok = regexp(found(i).name, '^ttyS(\d+)$', 'tokens', 'once');
    if ~isempty(tok) && str2double(tok{1}) < 99
      name = sprintf('COM%d', str2double(tok{1}) + 1);
      list(end + 1) = entry(name, ask(name, root));
    end
  end
  [~, order] = sort(cellfun(@com_number, {list.name}));
  list = list(order);
end

% Serial devices no COM name reaches, and the stable names of all.
byid = dir([dev '/serial/by-id']);
byid = byid(~[byid.isdir]);
byid_path = cell(1, numel(byid));
byid_dev = cell(1, numel(byid));
for i = 1:numel(byid)
  byid_path{i} = [dev '/serial/by-id/' byid(i).name];
  info = ask(byid_path{i}, root);
  byid_dev{i} = info.device;
end
others = {};
for pattern = {'ttyUSB*', 'ttyACM*'}
  found = dir([dev '/' pattern{1}]);
  for i = 1:numel(found)
    others{end + 1} = [dev '/' found(i).name];
  end
end
if first.ports_set
  found = dir([dev '/ttyS*']);
  for i = 1:numel(found)
    others{end + 1} = [dev '/' found(i).name];
  end
end
others = [others, byid_path];
reached = {list.device};
for i = 1:numel(others)
  info = ask(others{i}, root);
  if info.error ~= 1 && info.error ~= 2 && ~any(strcmp(info.device, reached))
    e = entry('', info);
    if ~strcmp(e.state, 'no uart')
      list(end + 1) = e;
    end
    reached{end + 1} = info.device;
  end
end

% Numbers for the ln commands: free in the folder. Without one, setting
% UARTBOX_PORTS replaces the ttyS names, so every number is free.
used = zeros(1, 0);
if first.ports_set && first.error ~= 3
  used = com_numbers(dir(folder));
end
for i = 1:numel(list)
  e = list(i);
  k = find(strcmp(e.device, byid_dev), 1);
  if ~isempty(k)
    e.byid = byid_path{k};
  end
  if isempty(e.name) && ~any(strcmp(e.state, {'console', 'no uart'})) && ...
     ~(first.ports_set && isempty(folder))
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

function info = ask(name, root)
% What the helper says of a name, as a struct.
info = struct('path', '', 'link', '', 'device', '', 'error', 0, 'state', '', 'group', '', ...
              'user', '', 'console', 0, 'uart', -1, 'holders', '', 'sides', '', 'self', '', ...
              'admin', 0, 'vendor', '', 'product', '', 'serial', '', 'usbid', '', ...
              'ports', '', 'ports_set', false, 'advice', '');
lines = regexp(char(uartboxdevice(name, root)), '[^\n]+', 'match');
for i = 1:numel(lines)
  kv = regexp(lines{i}, '^(\w+)\t(.*)$', 'tokens', 'once');
  if isempty(kv) || ~isfield(info, kv{1})
    continue;
  end
  if any(strcmp(kv{1}, {'error', 'console', 'uart', 'admin'}))
    info.(kv{1}) = str2double(kv{2});
  else
    info.(kv{1}) = kv{2};
  end
  if strcmp(kv{1}, 'ports')
    info.ports_set = true;
  end
end
end

function e = entry(name, info)
% One row of the list from what the helper said.
e = new_entry();
e.name = name;
e.device = info.device;
if isempty(e.device)
  e.device = info.path;
end
e.state = info.state;
e.error = info.error;
e.held = strcmp(info.state, 'held');
e.holders = mark_self(info.holders, info.self);
e.vendor = info.vendor;
e.product = info.product;
e.serial = info.serial;
e.usbid = info.usbid;
% The console and a port without a UART are no port to use, whoever may
% open them.
if strcmp(info.state, 'console') || info.console == 1
  e.state = 'console';
  e.note = 'the kernel''s console (/proc/consoles)';
  if ~isempty(name)
    e.note = sprintf('%s: Init refuses %s (error 170); its path %s opens it', e.note, name, e.device);
  end
elseif strcmp(info.state, 'no uart')
  e.note = 'no UART behind it (sysfs type 0)';
elseif strcmp(info.state, 'no permission')
  e.note = info.advice;   % the helper's fix, the one the port object's error gives
end
% Only root passes the exclusive mode of a port this program holds.
others = other_holders(e.holders);
if ~isempty(others) && numel(others) < numel(strsplit(e.holders, ', '))
  e.note = sprintf(['also open in %s, which the kernel''s exclusive mode did not stop ' ...
                    '(a root process): what it reads, uartbox does not get'], strjoin(others, ', '));
end
if ~isempty(regexp(e.device, '/pts/\d+$', 'once'))
  side = 'pseudo-terminal';
  if ~isempty(info.sides)
    side = [side ' of ' mark_self(info.sides, info.self)];
  end
  if isempty(e.note)
    e.note = side;
  end
end
end

function others = other_holders(holders)
% The holders other than this program, when this program is one of them.
others = {};
if isempty(holders)
  return;
end
parts = strsplit(holders, ', ');
mine = ~cellfun(@isempty, regexp(parts, '\(this (Octave|MATLAB)\)$', 'once'));
if any(mine)
  others = parts(~mine);
end
end

function text = mark_self(holders, self)
% Marks this process in a list of 'pid name' entries.
if isempty(holders)
  text = '';
  return;
end
host = 'MATLAB';
if exist('OCTAVE_VERSION', 'builtin')
  host = 'Octave';
end
parts = strsplit(holders, ', ');
for i = 1:numel(parts)
  if strncmp(parts{i}, [self ' '], numel(self) + 1)
    parts{i} = [parts{i} ' (this ' host ')'];
  end
end
text = strjoin(parts, ', ');
end

function nums = com_numbers(found)
nums = zeros(1, 0);
for i = 1:numel(found)
  n = com_number(found(i).name);
  if n > 0
    nums(end + 1) = n;
  end
end
end

function n = com_number(name)
% 1 to 99 for "COMn", else 0.
n = 0;
tok = regexp(name, '^COM([1-9][0-9]?)$', 'tokens', 'once');
if ~isempty(tok)
  n = str2double(tok{1});
end
end

function e = new_entry()
e = struct('name', '', 'device', '', 'byid', '', 'state', 'free', 'error', 0, 'held', false, ...
           'holders', '', 'vendor', '', 'product', '', 'serial', '', 'usbid', '', 'note', '', 'map', '');
end

function list = new_list()
list = new_entry();
list = list([]);
list = reshape(list, 1, 0);
end

function print_ports(list, folder, ports_set, notes, admin)
if ispc
  fprintf('COM ports in the registry:\n');
elseif ~ports_set
  fprintf('COM ports (UARTBOX_PORTS is not set, so COMn is /dev/ttyS<n-1>):\n');
elseif isempty(folder)
  fprintf('COM ports (UARTBOX_PORTS is set, but empty: no COM name opens):\n');
else
  fprintf('COM ports (COMn is %s/COMn):\n', folder);
end
named = ~cellfun(@isempty, {list.name});
shown = named & ~strcmp({list.state}, 'missing') & ~strcmp({list.state}, 'not serial');
empty = shown & strcmp({list.state}, 'no uart');
if ~any(shown)
  fprintf('  none\n');
end
for i = find(shown & ~empty)
  e = list(i);
  fprintf('  %-5s %-20s %s%s\n', e.name, e.device, state_text(e), describe(e));
end
if any(empty)
  fprintf('  %s: not offered, built-in ports with no UART behind them (sysfs type 0)\n', ...
          strjoin({list(empty).name}, ' '));
end
for i = 1:numel(notes)
  fprintf('  %s\n', notes{i});
end
rest = list(~named);
if ~isempty(rest)
  fprintf('Serial devices no COM name reaches:\n');
  for i = 1:numel(rest)
    e = rest(i);
    fprintf('  %s  %s%s\n', e.device, state_text(e), describe(e));
    if any(strcmp(e.state, {'console', 'no uart'}))
      continue;
    end
    src = e.byid;
    if isempty(src)
      src = e.device;
    end
    fprintf('    open it: uartbox(''%s'', 9600, 8, 0, 1, 0)\n', src);
    if ~isempty(e.map)
      fprintf('    or map it: %s\n', e.map);
    end
  end
  if ~ports_set
    fprintf(['  To map: mkdir -p ~/ports; export UARTBOX_PORTS=~/ports; then run the ln\n' ...
             '  command and start Octave from that shell. COM names then come only from\n' ...
             '  that folder: link /dev/ttyS<n-1> there too for a built-in port.\n']);
  elseif isempty(folder)
    fprintf(['  To map: UARTBOX_PORTS must name a folder (mkdir -p ~/ports; export\n' ...
             '  UARTBOX_PORTS=~/ports), or unset it for COMn to be /dev/ttyS<n-1>.\n']);
  elseif exist(folder, 'dir') ~= 7
    fprintf('  To map: mkdir -p "$UARTBOX_PORTS" first.\n');
  end
end
if ~admin
  fprintf('Processes of other users cannot be seen unless run as root: a port shown free may be held by one.\n');
end
end

function text = state_text(e)
switch e.state
  case 'held'
    text = ['held by ' e.holders];
  case {'console', 'no uart'}
    text = 'not offered';
  otherwise
    text = e.state;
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
