function ports_tree(root, slave)
  % uartboxports on a made-up /dev, /sys and /proc under root. Its devices
  % are links to real character devices, which the made-up sysfs names and
  % puts in the tty class; slave is a real pseudo-terminal (of uartsim).
  % Checks which COM names reach what and in which state, what is offered
  % and with which command, USB details, holders and the process behind a
  % pty, and what is said of names that cannot open.
  mkdir(root);
  root = canonicalize_file_name(root);
  mkdir(fullfile(root, 'dev'));
  dev('ttyS0', '/dev/null', '4');         % the kernel's console
  dev('ttyS1', '/dev/zero', '0');         % no UART behind it
  dev('ttyS2', '/dev/full', '');          % type not known: free
  dev('ttyUSB0', '/dev/random', '');
  dev('ttyACM0', '/dev/urandom', '');
  pts = regexp(slave, '\d+$', 'match', 'once');
  mkdir(fullfile(root, 'dev/pts'));
  symlink(slave, fullfile(root, 'dev/pts', pts));
  symlink('/dev/ptmx', fullfile(root, 'dev/ptmx'));
  mk('proc/consoles', sprintf('ttyS0                -W- (EC p a)    %s\n', majmin('/dev/null')));
  byid = 'usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0';
  mkdir(fullfile(root, 'dev/serial/by-id'));
  symlink('../../ttyUSB0', fullfile(root, 'dev/serial/by-id', byid));
  % USB serial: the tty's device is the port under the interface; ACM: the
  % interface itself.
  usb = 'sys/devices/pci0000:00/usb1';
  mk([usb '/1-2/idVendor'], '0403', [usb '/1-2/idProduct'], '6001', ...
     [usb '/1-2/manufacturer'], 'FTDI', [usb '/1-2/product'], 'FT232R USB UART', ...
     [usb '/1-2/serial'], 'A10K3XYZ', [usb '/1-2/1-2:1.0/ttyUSB0/x'], '', ...
     [usb '/1-3/idVendor'], '2341', [usb '/1-3/idProduct'], '0043', ...
     [usb '/1-3/product'], 'Uno', [usb '/1-3/1-3:1.0/x'], '');
  symlink('../../../devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0', fullfile(root, 'sys/class/tty/ttyUSB0/device'));
  symlink('../../../devices/pci0000:00/usb1/1-3/1-3:1.0', fullfile(root, 'sys/class/tty/ttyACM0/device'));
  % 4242 minicom holds ttyUSB0; 555 uartsim is the master side of the pty;
  % 600 cat holds the pty; 700 is unreadable noise.
  proc('4242', 'minicom', {'3', [root '/dev/ttyUSB0']; '1', 'pipe:[77]'});
  proc('555', 'uartsim', {'3', '/dev/ptmx'});
  mk('proc/555/fdinfo/3', sprintf('pos:\t0\nflags:\t0104002\ntty-index:\t%s\n', pts));
  proc('600', 'cat', {'0', slave});
  mkdir(fullfile(root, 'proc/700'));
  env = keep_env({'UARTBOX_TEST_ROOT', 'UARTBOX_PORTS'});
  setenv('UARTBOX_TEST_ROOT', root);
  d = @(name) [root '/dev/' name];

  % Without UARTBOX_PORTS: COMn is ttyS<n-1>; the console and the port
  % without a UART are marked, never free.
  unsetenv('UARTBOX_PORTS');
  p = uartboxports();
  check(isequal({p.name}, {'COM1', 'COM2', 'COM3', '', ''}), 'names, no folder', '%s', strjoin({p.name}, ','));
  check(isequal({p.device}, {d('ttyS0'), d('ttyS1'), d('ttyS2'), d('ttyUSB0'), d('ttyACM0')}), ...
        'devices, no folder', '%s', strjoin({p.device}, ' '));
  check(isequal({p.state}, {'console', 'no uart', 'free', 'held', 'free'}), 'states, no folder', ...
        '%s', strjoin({p.state}, ','));
  % Init refuses a COM name of the console and every name of a port
  % without a UART, with the error the list gives.
  check(isequal([p.error], [170 1 0 5 0]), 'errors, no folder', '%s', mat2str([p.error]));
  usb0 = p(4);
  acm = p(5);
  check(isequal(usb0.map, sprintf('ln -s %s "$UARTBOX_PORTS/COM1"', d(['serial/by-id/' byid]))), ...
        'map USB by id', '%s', usb0.map);
  check(isequal(acm.map, sprintf('ln -s %s "$UARTBOX_PORTS/COM2"', d('ttyACM0'))), 'map ACM', '%s', acm.map);
  check(isequal({usb0.vendor, usb0.product, usb0.serial, usb0.usbid}, ...
                {'FTDI', 'FT232R USB UART', 'A10K3XYZ', '0403:6001'}), 'USB serial details');
  check(isequal({acm.vendor, acm.product, acm.serial, acm.usbid}, {'', 'Uno', '', '2341:0043'}), ...
        'USB ACM details');
  check(usb0.held && isequal(usb0.holders, '4242 minicom') && usb0.error == 5, 'held', ...
        '%d [%s] %d', usb0.held, usb0.holders, usb0.error);
  text = evalc('uartboxports');
  for want = {'COM1  ', 'not offered  the kernel''s console', ...
              ['Init refuses COM1 (error 170); its path ' d('ttyS0') ' opens it'], ...
              'COM2: not offered, built-in ports with no UART behind them', ...
              ['open it: uartbox(''' d(['serial/by-id/' byid]) ''''], 'held by 4242 minicom'}
    check(~isempty(strfind(text, want{1})), 'printed, no folder', 'no [%s] in:\n%s', want{1}, text);
  end

  % With a folder: its COM entries, whatever they reach; what they leave
  % out is offered under free numbers; what cannot open says why.
  folder = fullfile(root, 'ports');
  mkdir(folder);
  symlink(fullfile(root, 'dev/serial/by-id', byid), fullfile(folder, 'COM3'));
  symlink(d('ttyS1'), fullfile(folder, 'COM1'));
  symlink(d('ttyUSB9'), fullfile(folder, 'COM7'));
  symlink(d(['pts/' pts]), fullfile(folder, 'COM12'));
  symlink('/dev/ptmx', fullfile(folder, 'COM5'));
  mkdir(fullfile(folder, 'COM6'));
  mk('ports/COM05', '', 'ports/com4', '', 'ports/COM100', '', 'ports/notes', '', 'ports/COM8', '');
  setenv('UARTBOX_PORTS', folder);
  p = uartboxports();
  check(isequal({p.name}, {'COM1', 'COM3', 'COM5', 'COM6', 'COM7', 'COM8', 'COM12', '', '', ''}), ...
        'names, folder', '%s', strjoin({p.name}, ','));
  check(isequal({p.state}, {'no uart', 'held', 'not serial', 'not serial', 'missing', 'not serial', ...
                            'held', 'free', 'console', 'free'}), 'states, folder', '%s', strjoin({p.state}, ','));
  check(isequal([p.error], [1 5 1 1 2 1 5 0 0 0]), 'errors, folder', '%s', mat2str([p.error]));
  check(isequal({p(8:10).device}, {d('ttyACM0'), d('ttyS0'), d('ttyS2')}), 'devices no name reaches', ...
        '%s', strjoin({p(8:10).device}, ' '));
  check(isequal(p(2).byid, d(['serial/by-id/' byid])) && isequal(p(2).usbid, '0403:6001'), 'COM3 through by-id');
  check(isequal(p(7).note, 'pseudo-terminal of 555 uartsim') && isequal(p(7).holders, '600 cat'), ...
        'pty', '[%s] [%s]', p(7).note, p(7).holders);
  check(isequal(p(8).map, sprintf('ln -s %s "$UARTBOX_PORTS/COM2"', d('ttyACM0'))) && ...
        isempty(p(9).map) && isequal(p(10).map, sprintf('ln -s %s "$UARTBOX_PORTS/COM4"', d('ttyS2'))), ...
        'free numbers, none for the console', '[%s] [%s] [%s]', p(8).map, p(9).map, p(10).map);
  text = evalc('uartboxports');
  for want = {['COM7 -> ' d('ttyUSB9') ': not there, so Init fails with error 2'], ...
              'COM5 -> /dev/ptmx: not a serial device, so Init fails with error 1', ...
              ['COM6 -> ' folder '/COM6: not a serial device'], 'held by 4242 minicom', ...
              'FTDI FT232R USB UART (USB 0403:6001) serial A10K3XYZ'}
    check(~isempty(strfind(text, want{1})), 'printed, folder', 'no [%s] in:\n%s', want{1}, text);
  end
  check(isempty(strfind(text, ['open it: uartbox(''' d('ttyS0')])), 'the console is not offered', '%s', text);
  check(isempty(strfind(text, 'COM1 -> ')), 'a port without a UART is no missing device', '%s', text);

  % A folder that is not there, set but empty, or with a ~ the shell did
  % not expand: no COM name, and the print says why. Set but empty, it is
  % never told as not set, and no COM name is offered for a map.
  for c = {fullfile(root, 'absent'), 'is not a folder:'; '', 'UARTBOX_PORTS is set, but empty'; '~/ports', 'did not expand ~'}'
    setenv('UARTBOX_PORTS', c{1});
    p = uartboxports();
    check(all(cellfun(@isempty, {p.name})), 'no folder', '[%s] %s', c{1}, strjoin({p.name}, ','));
    text = evalc('uartboxports');
    check(~isempty(strfind(text, c{2})), 'no folder printed', '[%s] %s', c{1}, text);
    if isempty(c{1})
      check(all(cellfun(@isempty, {p.map})) && isempty(strfind(text, 'not set')) && ...
            isempty(strfind(text, '$UARTBOX_PORTS/COM')), 'set but empty', '%s', text);
    end
  end
  disp('done')

  function dev(name, real, type)
    symlink(real, fullfile(root, 'dev', name));
    mkdir(fullfile(root, 'sys/class/tty', name));
    symlink('../../tty', fullfile(root, 'sys/class/tty', name, 'subsystem'));
    if ~exist(fullfile(root, 'sys/dev/char'), 'dir')
      mkdir(fullfile(root, 'sys/dev/char'));
    end
    symlink(['../../class/tty/' name], fullfile(root, 'sys/dev/char', majmin(real)));
    if ~isempty(type)
      mk(['sys/class/tty/' name '/type'], type);
    end
  end

  function mk(varargin)
    % mk(path, text, ...): files under root with their text, folders as needed.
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

  function proc(pid, comm, fds)
    mk(['proc/' pid '/comm'], sprintf('%s\n', comm));
    mkdir(fullfile(root, 'proc', pid, 'fd'));
    for i = 1:rows(fds)
      symlink(fds{i, 2}, fullfile(root, 'proc', pid, 'fd', fds{i, 1}));
    end
  end
end

function t = majmin(file)
  % "major:minor" of a device, as glibc splits its number.
  s = stat(file);
  t = sprintf('%d:%d', mod(floor(s.rdev / 256), 4096), mod(s.rdev, 256));
end
