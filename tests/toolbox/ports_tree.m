function ports_tree(root)
  % uartboxports on a made-up /dev, /sys and /proc under root: which COM
  % names reach what, which devices are offered for mapping and with which
  % command, USB details, holders, and the process behind a pty.
  for f = {'ttyS0', 'ttyS1', 'ttyS2', 'ttyUSB0', 'ttyACM0', 'pts/3', 'ptmx'}
    mk(root, ['dev/' f{1}], '');
  end
  root = canonicalize_file_name(root);
  byid = 'usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0';
  mkdir(fullfile(root, 'dev/serial/by-id'));
  symlink('../../ttyUSB0', fullfile(root, 'dev/serial/by-id', byid));
  % 8250 ports: a 16550A, one with no UART behind it, one without a type.
  mk(root, 'sys/class/tty/ttyS0/type', '4', 'sys/class/tty/ttyS1/type', '0');
  % USB serial: the tty's device is the port under the interface; ACM: the
  % interface itself.
  usb = 'sys/devices/pci0000:00/usb1';
  mk(root, [usb '/1-2/idVendor'], '0403', [usb '/1-2/idProduct'], '6001', ...
     [usb '/1-2/manufacturer'], 'FTDI', [usb '/1-2/product'], 'FT232R USB UART', ...
     [usb '/1-2/serial'], 'A10K3XYZ', [usb '/1-2/1-2:1.0/ttyUSB0/x'], '', ...
     [usb '/1-3/idVendor'], '2341', [usb '/1-3/idProduct'], '0043', ...
     [usb '/1-3/product'], 'Uno', [usb '/1-3/1-3:1.0/x'], '');
  mkdir(fullfile(root, 'sys/class/tty/ttyUSB0'));
  mkdir(fullfile(root, 'sys/class/tty/ttyACM0'));
  symlink(['../../../devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0'], fullfile(root, 'sys/class/tty/ttyUSB0/device'));
  symlink(['../../../devices/pci0000:00/usb1/1-3/1-3:1.0'], fullfile(root, 'sys/class/tty/ttyACM0/device'));
  % 4242 minicom holds ttyUSB0; 555 uartsim is the master side of pts/3;
  % 600 cat holds pts/3; 700 is unreadable noise.
  proc(root, '4242', 'minicom', {'3', 'dev/ttyUSB0'; '0', '/dev/null'; '1', 'pipe:[77]'});
  proc(root, '555', 'uartsim', {'3', 'dev/ptmx'; '4', 'dev/pts/3'});
  mk(root, 'proc/555/fdinfo/3', sprintf('pos:\t0\nflags:\t0104002\ntty-index:\t3\n'));
  proc(root, '600', 'cat', {'0', 'dev/pts/3'});
  mkdir(fullfile(root, 'proc/700'));
  setenv('UARTBOX_TEST_ROOT', root);
  d = @(name) fullfile(root, 'dev', name);

  % Without UARTBOX_PORTS: COMn is ttyS<n-1>, ttyS1 (type 0) and ttyS2 (no
  % sysfs entry, so not known as a UART) are not offered.
  unsetenv('UARTBOX_PORTS');
  p = uartboxports();
  check(isequal({p.name}, {'COM1', 'COM3', '', ''}), 'names, no folder', '%s', strjoin({p.name}, ','));
  check(isequal({p.device}, {d('ttyS0'), d('ttyS2'), d('ttyACM0'), d('ttyUSB0')}), 'devices, no folder', ...
        '%s', strjoin({p.device}, ' '));
  acm = p(3);
  usb0 = p(4);
  check(isequal(acm.map, sprintf('ln -s %s "$UARTBOX_PORTS/COM1"', d('ttyACM0'))), 'map ACM', '%s', acm.map);
  check(isequal(usb0.map, sprintf('ln -s %s "$UARTBOX_PORTS/COM2"', d(['serial/by-id/' byid]))), ...
        'map USB by id', '%s', usb0.map);
  check(isequal({usb0.vendor, usb0.product, usb0.serial, usb0.usbid}, ...
                {'FTDI', 'FT232R USB UART', 'A10K3XYZ', '0403:6001'}), 'USB serial details');
  check(isequal({acm.vendor, acm.product, acm.serial, acm.usbid}, {'', 'Uno', '', '2341:0043'}), ...
        'USB ACM details');
  check(usb0.held && isequal(usb0.holders, '4242 minicom'), 'held', '%d [%s]', usb0.held, usb0.holders);
  check(~any([p([1 2 3]).held]), 'free');

  % With a folder: its COM entries, whatever they reach; what they leave
  % out is offered under free numbers.
  folder = fullfile(root, 'ports');
  mkdir(folder);
  symlink(fullfile(root, 'dev/serial/by-id', byid), fullfile(folder, 'COM3'));
  symlink(d('ttyS1'), fullfile(folder, 'COM1'));
  symlink(d('ttyUSB9'), fullfile(folder, 'COM7'));
  symlink(d('pts/3'), fullfile(folder, 'COM12'));
  mk(root, 'ports/COM05', '', 'ports/com4', '', 'ports/COM100', '', 'ports/notes', '');  % not COM names
  setenv('UARTBOX_PORTS', folder);
  p = uartboxports();
  check(isequal({p.name}, {'COM1', 'COM3', 'COM12', '', ''}), 'names, folder', '%s', strjoin({p.name}, ','));
  % ttyS2, of unknown type, is offered only as a COM name of its own.
  check(isequal({p.device}, {d('ttyS1'), d('ttyUSB0'), d('pts/3'), d('ttyACM0'), d('ttyS0')}), ...
        'devices, folder', '%s', strjoin({p.device}, ' '));
  check(~isempty(strfind(p(1).note, 'type 0')), 'type 0 noted', '%s', p(1).note);
  check(isequal(p(2).byid, d(['serial/by-id/' byid])) && isequal(p(2).usbid, '0403:6001') && p(2).held, ...
        'COM3 through by-id');
  check(isequal(p(3).note, 'pseudo-terminal of 555 uartsim') && p(3).held && isequal(p(3).holders, '600 cat'), ...
        'pty', '[%s] [%s]', p(3).note, p(3).holders);
  check(isequal(p(4).map, sprintf('ln -s %s "$UARTBOX_PORTS/COM2"', d('ttyACM0'))) && ...
        isequal(p(5).map, sprintf('ln -s %s "$UARTBOX_PORTS/COM4"', d('ttyS0'))), ...
        'free numbers', '[%s] [%s]', p(4).map, p(5).map);
  text = evalc('uartboxports');
  for want = {'COM7 -> ', 'not there, so Init fails with error 2', 'held by 4242 minicom', ...
              ['map it: ' p(4).map], 'FTDI FT232R USB UART (USB 0403:6001) serial A10K3XYZ'}
    check(~isempty(strfind(text, want{1})), 'printed', 'no [%s] in:\n%s', want{1}, text);
  end

  % A folder that is not there: no COM name, and the print says why.
  setenv('UARTBOX_PORTS', fullfile(root, 'absent'));
  p = uartboxports();
  check(all(cellfun(@isempty, {p.name})) && numel(p) == 3, 'absent folder', '%d entries', numel(p));
  text = evalc('uartboxports');
  check(~isempty(strfind(text, 'is not a folder')), 'absent folder printed', '%s', text);
  disp('done')
end

function mk(root, varargin)
  % mk(root, path, text, ...): files with their text, folders as needed.
  for i = 1:2:numel(varargin)
    f = fullfile(root, varargin{i});
    dirname = fileparts(f);
    if ~exist(dirname, 'dir')
      mkdir(dirname);
    end
    fid = fopen(f, 'w');
    fprintf(fid, '%s', varargin{i + 1});
    fclose(fid);
  end
end

function proc(root, pid, comm, fds)
  mk(root, ['proc/' pid '/comm'], sprintf('%s\n', comm));
  mkdir(fullfile(root, 'proc', pid, 'fd'));
  for i = 1:rows(fds)
    to = fds{i, 2};
    if to(1) ~= '/' && ~strncmp(to, 'pipe:', 5)
      to = fullfile(root, to);
    end
    symlink(to, fullfile(root, 'proc', pid, 'fd', fds{i, 1}));
  end
end
