1; % uartbox against the kernel's own serial drivers, in the lab's guest.
% Run by guest.sh, with the tests' shared helpers (tests/support/octave:
% read_until, simseq) on the path and UARTBOX_PORTS set (COM1: the 16550A
% on /dev/ttyS1, COM2: the FTDI adapter on /dev/ttyUSB0), LAB_OUT the
% results folder (the device's log of what it received is
% LAB_OUT/<name>.rx) and TTYINFO the program that prints what the driver
% reports. Every check prints one line "ok ..." or "FAIL ..."; the script
% exits 1 after any failure. Bounds allow for a guest under software
% emulation on a busy machine: they tell a hang or a spin from a slow
% pass, not a fast machine from a slow one.

function r = report(ok, name, detail)
  global FAILS
  if ok
    printf('ok   %s\n', name);
  else
    FAILS = FAILS + 1;
    printf('FAIL %s: %s\n', name, detail);
  end
  fflush(stdout);
  r = ok;
end

% Runs f with its console output captured, not shown; the text, and
% whether f raised.
function [text, raised] = capture(f)
  raised = false;
  text = evalc('try, f(); catch, raised = true; end');
end

% The driver's view of dev as a struct of numbers and words; with held,
% through this process's own descriptor (opening the device again would
% raise DTR and RTS).
function s = tty(dev, held)
  if nargin > 1 && held
    [status, out] = system(sprintf('"%s" %s %d', getenv('TTYINFO'), dev, getpid()));
  else
    [status, out] = system(sprintf('"%s" %s', getenv('TTYINFO'), dev));
  end
  s = struct('ok', status == 0, 'line', strtrim(out));
  for kv = strsplit(strtrim(out), ' ')
    p = strsplit(kv{1}, '=');
    if numel(p) == 2
      v = str2double(p{2});
      if isnan(v)
        v = p{2};
      end
      s.(p{1}) = v;
    end
  end
end

% The termios part of ttyinfo's line (the modem lines move with opens).
function t = settings_of(s)
  t = regexprep(s.line, ' dtr=.*', '');
end

% Sends one protocol line and returns the first answer line, or with want
% the first line that matches it (stream samples may come in between).
function line = request(text, timeout_s, want)
  if nargin < 3
    want = '';
  end
  uartbox(uint8([text, char(10)]));
  buf = zeros(1, 0);
  t0 = tic;
  while toc(t0) < timeout_s
    buf = [buf, uartbox([])];
    while any(buf == 10)
      k = find(buf == 10, 1);
      line = char(buf(1:k - 1));
      buf = buf(k + 1:end);
      if isempty(want) || ~isempty(regexp(line, want, 'once'))
        return;
      end
    end
    pause(0.02);
  end
  line = sprintf('<no answer in %g s, %d bytes>', timeout_s, numel(buf));
end

% What the device has received so far.
function b = device_rx(name)
  fid = fopen(fullfile(getenv('LAB_OUT'), [name '.rx']), 'rb');
  b = fread(fid, Inf, 'uint8=>double')';
  fclose(fid);
end

% Waits until the device has received at least n bytes in all.
function b = wait_device_rx(name, n, timeout_s)
  t0 = tic;
  b = device_rx(name);
  while numel(b) < n && toc(t0) < timeout_s
    pause(0.05);
    b = device_rx(name);
  end
end

function ok = wait_node(dev, present, timeout_s)
  t0 = tic;
  while (exist(dev, 'file') ~= 0) ~= present && toc(t0) < timeout_s
    pause(0.05);
  end
  ok = (exist(dev, 'file') ~= 0) == present;
end

function hexline = send_cmd(bytes)
  hexline = ['SEND ' sprintf('%02X', bytes)];
end

% ---------------------------------------------------------------------
% Settings: every ByteSize/Parity/StopBits row reaches the driver, and a
% rate it does not make ends Init with 338 and leaves the device alone.
function check_settings(p)
  names = {'none', 'odd', 'even', 'mark', 'space'};
  bad = {};
  for bs = [7 8]
    for par = 0:4
      for sb = [1 2]
        [text, raised] = capture(@() uartbox(p.com, p.rate, bs, par, sb, 0));
        s = tty(p.dev);
        want = sprintf('[Port=%s,BaudRate=%d,ByteSize=%d,Parity=%d', p.com, p.rate, bs, par);
        if raised || isempty(strfind(text, want)) || ~s.ok || s.bits ~= bs || ...
           ~strcmp(s.parity, names{par + 1}) || s.stop ~= sb || s.speed ~= p.rate
          bad{end + 1} = sprintf('%d%s%d: %s', bs, names{par + 1}(1), sb, s.line);
        end
        clear uartbox
      end
    end
  end
  report(isempty(bad), [p.name ' settings: all ByteSize/Parity/StopBits rows read back'], ...
         strjoin(bad, '; '));

  for rate = p.refused
    before = settings_of(tty(p.dev));
    [text, raised] = capture(@() uartbox(p.com, rate, 8, 0, 1, 0));
    after = settings_of(tty(p.dev));
    report(raised && ~isempty(strfind(text, 'Error in uartbox[338]')) && strcmp(before, after), ...
           sprintf('%s rate %d refused with 338, device unchanged', p.name, rate), ...
           sprintf('raised=%d before "%s" after "%s" output %s', raised, before, after, text));
    clear uartbox
  end
  for rate = p.taken
    [~, raised] = capture(@() uartbox(p.com, rate, 8, 0, 1, 0));
    s = tty(p.dev);
    report(~raised && s.speed == rate, sprintf('%s rate %d taken', p.name, rate), s.line);
    clear uartbox
  end
end

% ---------------------------------------------------------------------
function check_data(p)
  uartbox(p.com, p.rate, 8, 0, 1, 0, 10);
  all256 = 0:255;
  for k = 0:3
    uartbox(uint8([send_cmd(all256(k * 64 + (1:64))), char(10)]));
  end
  [buf, ok] = read_until(@(b) numel(b) >= 256, 20);
  report(ok && isequal(buf, all256), [p.name ' all 256 values device to uartbox'], ...
         sprintf('%d bytes', numel(buf)));

  before = numel(device_rx(p.sim));
  uartbox(uint8([all256, 10]));
  got = wait_device_rx(p.sim, before + 257, 20);
  report(numel(got) == before + 257 && isequal(got(before + 1:end), [all256, 10]), ...
         [p.name ' all 256 values uartbox to device'], sprintf('%d new bytes', numel(got) - before));

  % In bursts of 8 KB, each asked for once the last is in: a USB device
  % here sends at the bus's pace, not a line's, and a whole 64 KB would
  % outrun what is kept between two Getc calls of a slow guest.
  bad = '';
  for k = 1:8
    want = simseq(8192, k);
    uartbox(uint8(sprintf('BURST 8192 %d\n', k)));
    [buf, ok] = read_until(@(b) numel(b) >= 8192, 60);
    if ~ok || ~isequal(buf, want)
      bad = sprintf('burst %d: %d bytes, first difference at %d', k, numel(buf), ...
                    find([buf(1:min(end, 8192)) ~= want(1:min(end, numel(buf))), true], 1));
      break;
    end
  end
  report(isempty(bad), [p.name ' 64 KB device to uartbox, none lost or reordered'], bad);
  n = 65536;

  uartbox(uint8(sprintf('RECV %d 9\n', n)));
  uartbox(uint8(simseq(n, 9)));
  [buf, ok] = read_until(@(b) any(b == 10), 120);
  reply = char(buf(1:end - ok));
  report(strcmp(reply, sprintf('RECV OK %d', n)), [p.name ' 64 KB uartbox to device'], reply);
  clear uartbox
end

% ---------------------------------------------------------------------
% clear puts back what Init found, in every mode: the driver's settings
% after clear are those before Init.
function check_found(p)
  bad = {};
  for m = [0 1 2 3 4 7]
    before = settings_of(tty(p.dev));
    [text, raised] = capture(@() uartbox(p.com, 57600, 7, 2, 2, m));
    during = settings_of(tty(p.dev));
    clear uartbox
    after = settings_of(tty(p.dev));
    if raised || strcmp(during, before) || ~strcmp(after, before)
      bad{end + 1} = sprintf('mode %d: before "%s" during "%s" after "%s" %s', m, before, during, ...
                             after, strtrim(text));
    end
  end
  report(isempty(bad), [p.name ' clear leaves the device as Init found it'], strjoin(bad, '; '));
end

% The guest's console: a COM name that reaches it is refused with the
% error uartboxports foresees, and the console keeps its settings.
function check_console(p)
  con = '/dev/ttyS0';
  if system('grep -q "^ttyS0 " /proc/consoles') ~= 0
    printf('skip %s: the console is not on %s\n', p.name, con);
    return;
  end
  link = fullfile(getenv('UARTBOX_PORTS'), 'COM9');
  symlink(con, link);
  before = settings_of(tty(con));
  [text, raised] = capture(@() uartbox('COM9', 9600, 8, 0, 1, 0));
  after = settings_of(tty(con));
  listed = uartboxports();
  listed = listed(strcmp({listed.name}, 'COM9'));
  delete(link);
  report(raised && ~isempty(strfind(text, 'GetLastError = 170')) && strcmp(before, after) && ...
         numel(listed) == 1 && strcmp(listed.state, 'console') && listed.error == 170, ...
         'COM9 on the kernel''s console: refused with 170 as uartboxports says, console unchanged', ...
         sprintf('raised %d, before "%s" after "%s", listed %s, output %s', raised, before, after, ...
                 strjoin({listed.state}, ','), strtrim(text)));
end

% DTR rises once at Init in every mode (the device counts its rises): the
% probe and the open are one open of the device. Mode 3 asks for DTR off
% and Init then raises it, so it may add a rise of its own.
function check_edges(p)
  counts = zeros(1, 0);
  modes = [0 1 2 3 4 5 6 7];
  for m = modes
    capture(@() uartbox(p.com, p.rate, 8, 0, 1, m));
    line = request('MODEM?', 10, '^MODEM ');
    clear uartbox
    n = regexp(line, 'dtrup=(\d+)', 'tokens', 'once');
    if isempty(n)
      report(false, [p.name ' DTR rises once at Init'], sprintf('mode %d: %s', m, line));
      return;
    end
    counts(end + 1) = str2double(n{1});
  end
  rises = diff(counts);
  printf('     %s: DTR rises per clear and Init, modes %s: %s\n', p.name, mat2str(modes(2:end)), ...
         mat2str(rises));
  report(all(rises(modes(2:end) ~= 3) == 1), [p.name ' DTR rises once at Init'], mat2str(rises));
end

% FlowCtl 2: the device sends far more than the ring holds while the
% program is busy; a full ring takes nothing more, the driver's buffers
% fill and the device is held until Getc makes room, and every byte
% arrives in order. Once the guest's buffers are full, QEMU holds the
% device: RTS reaches no wire (its sockets to uartsim carry no modem
% lines), but QEMU takes no more from the socket while the guest's driver
% reads nothing (the UART's FIFO full, the USB adapters asking for none).
function check_flow(p)
  n = 100000;
  uartbox(p.com, p.rate, 8, 0, 1, 2, 10);
  uartbox(uint8(sprintf('BURST %d 12\n', n)));
  t0 = tic;
  while toc(t0) < 4
  end
  [buf, ok] = read_until(@(b) numel(b) >= n, 120);
  want = simseq(n, 12);
  same = numel(buf) == n && isequal(buf, want);
  report(ok && same, [p.name ' FlowCtl 2: 100,000 bytes sent while busy, none lost'], ...
         sprintf('%d bytes, first difference at %d', numel(buf), ...
                 find([buf(1:min(end, n)) ~= want(1:min(end, numel(buf))), true], 1)));
  clear uartbox
end

% ---------------------------------------------------------------------
% The lines each FlowCtl mode leaves, and Getflag against the driver.
function check_lines(p)
  %         mode dtr rts crtscts
  modes = [0 1 1 0; 2 1 1 1; 3 1 0 0; 4 0 0 0; 5 1 0 0; 6 0 1 0; 7 1 1 0];
  bad = {};
  for m = modes'
    capture(@() uartbox(p.com, p.rate, 8, 0, 1, m(1)));
    s = tty(p.dev, true);
    if ~s.ok || s.dtr ~= m(2) || (m(4) == 0 && s.rts ~= m(3)) || s.crtscts ~= m(4) || s.clocal ~= 1
      bad{end + 1} = sprintf('mode %d: %s', m(1), s.line);
    end
    [cts, dsr, ring, cd] = uartbox;
    if ~isequal([cts, dsr, ring, cd], [s.cts, s.dsr, s.ri, s.cd])
      bad{end + 1} = sprintf('mode %d: Getflag [%d %d %d %d] but the driver says %s', m(1), ...
                             cts, dsr, ring, cd, s.line);
    end
    clear uartbox
  end
  report(isempty(bad), [p.name ' FlowCtl 0, 2-7: DTR/RTS as the echo says, CLOCAL kept; Getflag as the driver'], ...
         strjoin(bad, '; '));
end

% ---------------------------------------------------------------------
% How the device holds the line of port p: XOFF (FlowCtl 1) or CTS off
% (FlowCtl 2), released delay_ms later. The hold's start shows as an 'A'
% after the XOFF, or as Getflag's CTS off.
function [flow, cmd] = hold_command(p, delay_ms)
  if strcmp(p.hold, 'xoff')
    flow = 1;
    cmd = sprintf('%s +%d %02X%02X', send_cmd([19 65]), delay_ms, 17, 66);
  else
    flow = 2;
    cmd = sprintf('LINES 0 1 0 1 +%d 1 1 0 1', delay_ms);
  end
end

function ok = wait_held(p)
  if strcmp(p.hold, 'xoff')
    [~, ok] = read_until(@(b) any(b == 65), 20);
    return;
  end
  ok = wait_cts(0, 20);
end

function ok = wait_cts(want, timeout_s)
  t0 = tic;
  ok = false;
  while ~ok && toc(t0) < timeout_s
    [cts, ~, ~, ~] = uartbox;
    ok = cts == want;
    if ~ok
      pause(0.02);
    end
  end
end

function ok = wait_released(p, timeout_s)
  if strcmp(p.hold, 'xoff')
    [~, ok] = read_until(@(b) any(b == 66), timeout_s);
    return;
  end
  ok = wait_cts(1, timeout_s);
end

% The device holds the line; Putc gives up after its bound. A UART driver
% (8250) then drops what it still held, so the bytes reported as not sent
% are not sent once the line is free again; a USB adapter's driver cannot
% take back what it holds (it has no output flush), and those bytes leave
% later, once and in order. Should the release come before the give-up (a
% slow guest), the run tells nothing and is repeated with a longer hold.
function check_hold(p)
  held = 'abcdefghijklmnopqrst';
  for delay_ms = [6000 20000]
    [flow, cmd] = hold_command(p, delay_ms);
    capture(@() uartbox(p.com, p.rate, 8, 0, 1, flow, 10));
    uartbox(uint8([cmd char(10)]));
    ok = wait_held(p);
    before = numel(device_rx(p.sim));
    t0 = tic;
    text = capture(@() uartbox(uint8(held)));
    t = toc(t0);
    if strcmp(p.hold, 'xoff')
      early = any(uartbox([]) == 66);
    else
      [cts, ~, ~, ~] = uartbox;
      early = cts == 1;
    end
    if ~early || delay_ms == 20000
      break;
    end
    clear uartbox
  end
  report(ok && ~early && ~isempty(strfind(text, '[uartbox]400 lasterror=1460')) && t >= 1.0 && t < 10, ...
         sprintf('%s %s holds a 20-byte Putc, 1460 after its bound', p.name, p.hold), ...
         sprintf('hold seen %d, released early %d, %.2f s, output "%s"', ok, early, t, strtrim(text)));
  ok = wait_released(p, 30);
  t0 = tic;
  reply = request(sprintf('\nPING'), 20, '^PONG');
  t = toc(t0);
  rx = device_rx(p.sim);
  rx = char(rx(before + 1:end));
  copies = numel(strfind(rx, held));
  if p.drops
    name = 'the bytes reported not sent never leave';
    good = isempty(strfind(rx, 'abc')) && isempty(strfind(rx, 'rst'));
  else
    name = 'the bytes its driver held leave once, in order';
    good = copies <= 1 && isempty(strfind(strrep(rx, held, ''), 'abc'));
  end
  report(ok && strcmp(reply, 'PONG') && good, sprintf('%s released: %s', p.name, name), ...
         sprintf('release seen %d, reply %s in %.2f s, device got "%s"', ok, reply, t, ...
                 regexprep(rx, '[^ -~]', '.')));
  clear uartbox
end

% ---------------------------------------------------------------------
function check_clear(p)
  for sleep_ms = [0 100 2000]
    uartbox(p.com, p.rate, 8, 0, 1, 0, sleep_ms);
    reply = request('PING', 20);
    t0 = tic;
    capture(@() evalin('base', 'clear uartbox'));
    t = toc(t0);
    report(strcmp(reply, 'PONG') && t < sleep_ms / 1000 + 5, ...
           sprintf('%s clear at Sleep %d returns within its bound', p.name, sleep_ms), ...
           sprintf('%.2f s, reply %s', t, reply));
  end
  cmd = sprintf(['timeout -k 5 120 octave-cli --norc --quiet --eval "addpath(''%s''); ' ...
                 'uartbox(''%s'',%d,8,0,1,0); disp(''opened'')"'], getenv('UARTBOX_BUILD'), ...
                p.com, p.rate);
  [status, out] = system(cmd);
  capture(@() uartbox(p.com, p.rate, 8, 0, 1, 0));
  reply = request('PING', 20);
  clear uartbox
  report(status == 0 && ~isempty(strfind(out, 'opened')) && strcmp(reply, 'PONG'), ...
         [p.name ' Octave exits with the port open; the port opens again'], ...
         sprintf('status %d, reply %s, output %s', status, reply, out));
end

% ---------------------------------------------------------------------
% The adapter pulled while data streams in, and while a Putc is held.
function check_unplug(p)
  first = numel(device_rx(p.sim));
  uartbox(p.com, p.rate, 8, 0, 1, 0, 50);
  reply = request('STREAM TEXT', 20);
  uartbox(uint8(sprintf('UNPLUG 1000 3000\n')));
  buf = [];
  worst = 0;
  t0 = tic;
  text = '';
  while toc(t0) < 4
    t1 = tic;
    [chunk, ~] = evalc_getc();
    text = [text chunk.text];
    buf = [buf chunk.data];
    worst = max(worst, toc(t1));
    pause(0.05);
  end
  lines = numel(strfind(text, '[uartbox]264 lasterror=22'));
  report(strcmp(reply, 'OK') && lines == 1 && numel(buf) > 100 && worst < 2, ...
         [p.name ' unplugged during Getc: one 264 line, what came before handed over, no call hangs'], ...
         sprintf('reply %s, %d lines of 264, %d bytes, slowest Getc %.2f s', reply, lines, ...
                 numel(buf), worst));
  c0 = cputime;
  w0 = tic;
  pause(2);
  used = (cputime - c0) / toc(w0);
  report(used < 0.5, [p.name ' nothing spins on the pulled adapter'], sprintf('%.0f%% of a core', used * 100));
  t0 = tic;
  text = capture(@() uartbox(uint8('x')));
  [cts, dsr, ring, cd] = uartbox;
  report(~isempty(strfind(text, '[uartbox]400 lasterror=22')) && toc(t0) < 2 && ...
         isequal([cts dsr ring cd], [0 0 0 0]), [p.name ' Putc and Getflag on the pulled adapter'], ...
         sprintf('%.2f s, "%s", flags [%d %d %d %d]', toc(t0), strtrim(text), cts, dsr, ring, cd));
  % Released at once: the re-plugged adapter gets its old name back
  % while this session still holds its handle.
  back = wait_node(p.dev, true, 30);
  t0 = tic;
  capture(@() evalin('base', 'clear uartbox'));
  t = toc(t0);
  report(back && t < 5, [p.name ' re-plugged under the same name; clear within its bound'], ...
         sprintf('node back %d, clear %.2f s', back, t));
  [text, raised] = capture(@() uartbox(p.com, p.rate, 8, 0, 1, 0, 50));
  % A newline first ends whatever part line came before.
  off = request(sprintf('\nSTREAM OFF'), 20, '^OK');
  reply = request('PING', 20, '^PONG');
  report(~raised && strcmp(off, 'OK') && strcmp(reply, 'PONG'), ...
         [p.name ' Init after re-plugging, data flows'], ...
         sprintf('raised %d, STREAM OFF: %s, PING: %s, %s', raised, off, reply, text));
  % A re-plugged adapter starts in the kernel's default settings, which
  % echo, and the device answers every line it gets back with ERR. What it
  % had queued reaches the tty within an open, before any program can set
  % it, so the probe's open and Init's own may each echo a little: chains
  % up to five deep were seen. An echo that lasts through Init's other
  % steps (a scan of /proc takes half a second in this guest) feeds on
  % itself: on the usb-redir adapter it went 5 to 41 deep, with 70 to 289
  % lines of answers, in every boot.
  rx = device_rx(p.sim);
  rx = char(rx(first + 1:end));
  deep = strfind(rx, repmat('ERR ', 1, 8));
  [echoed, at] = regexp(rx, 'ERR ERR [^\n]*', 'match', 'start');
  if ~isempty(deep), at = deep; end
  at = [at, numel(rx) + 1];
  report(isempty(deep) && numel(echoed) < 40, ...
         [p.name ' Init sets the re-plugged adapter raw before anything else'], ...
         sprintf('%d lines of answers to answers (40 fail), eight deep %d times: "%s"', ...
                 numel(echoed), numel(deep), ...
                 regexprep(rx(at(1):min(end, at(1) + 80)), '[^ -~]', '.')));
  clear uartbox
  if isempty(p.hold)
    return;
  end

  % Held, then pulled.
  [flow, cmd] = hold_command(p, 60000);
  capture(@() uartbox(p.com, p.rate, 8, 0, 1, flow, 50));
  uartbox(uint8(sprintf('UNPLUG 1500 3000\n')));
  uartbox(uint8([cmd char(10)]));
  ok = wait_held(p);
  t0 = tic;
  text = capture(@() uartbox(uint8(mod(0:1999, 26) + 97)));
  t = toc(t0);
  report(ok && ~isempty(regexp(text, '\[uartbox\]400 lasterror=(22|995)', 'once')) && t < 15, ...
         [p.name ' unplugged during a held Putc: it returns with a 400 line'], ...
         sprintf('%.2f s, "%s"', t, strtrim(text)));
  back = wait_node(p.dev, true, 30);
  t0 = tic;
  capture(@() evalin('base', 'clear uartbox'));
  t = toc(t0);
  [~, raised] = capture(@() uartbox(p.com, p.rate, 8, 0, 1, 0));
  % The device's answer to the hold, queued while the adapter was off the
  % bus, reaches the one open of Init and may come first.
  reply = request('PING', 20, '^PONG$');
  clear uartbox
  report(back && t < 5 && ~raised && strcmp(reply, 'PONG'), [p.name ' after the held Putc: clear, Init, data'], ...
         sprintf('node back %d, clear %.2f s, reply %s', back, t, reply));
end

% ---------------------------------------------------------------------
% The port object on the adapter pulled under readline: every line that
% came before, then uartbox:deviceGone; a new object on the re-plugged
% adapter exchanges data.
function check_object(p)
  o = uartboxport(p.com, p.rate, 'Timeout', 5);
  told_error();
  o.ErrorOccurredFcn = @(src, evt) told_error(evt);
  reply = writeread(o, 'PING');
  writeline(o, 'STREAM TEXT');
  writeline(o, 'UNPLUG 1000 3000');
  sent = tic;
  lines = 0;
  id = '';
  try
    while toc(sent) < 30
      readline(o);
      lines = lines + 1;
    end
  catch err
    id = err.identifier;
  end
  % The adapter goes 1 s after the command; the bound allows for the
  % emulated guest.
  late = toc(sent) - 1;
  report(strcmp(reply, 'PONG') && strcmp(id, 'uartbox:deviceGone') && lines > 3 && late < 3, ...
         [p.name ' object: readline ends in uartbox:deviceGone after the lines before the unplug'], ...
         sprintf('reply %s, %d lines, then "%s" %.2f s after the unplug', reply, lines, id, late));
  % A script's loop runs the callbacks; ErrorOccurredFcn comes once.
  runCallbacks(o);
  runCallbacks(o);
  told = told_error();
  report(numel(told) == 1 && strcmp(told{1}, 'uartbox:deviceGone'), ...
         [p.name ' object: ErrorOccurredFcn is called once when the adapter goes'], ...
         sprintf('called %d times: %s', numel(told), strjoin(told, ', ')));
  o.ErrorOccurredFcn = [];
  [~, raised] = capture(@() write(o, 1));
  back = wait_node(p.dev, true, 30);
  % The same object again, then a new one.
  [text, reopen_raised] = capture(@() reopen(o));
  % A newline first ends whatever part line came before.
  writeline(o, '');
  off = '';
  t0 = tic;
  while ~strcmp(off, 'OK') && toc(t0) < 20
    off = char(writeread(o, 'STREAM OFF'));
  end
  flush(o);
  again = writeread(o, 'PING');
  delete(o);
  o = uartboxport(p.com, p.rate, 'Timeout', 5);
  fresh = writeread(o, 'PING');
  delete(o);
  report(raised && back && ~reopen_raised && strcmp(off, 'OK') && strcmp(again, 'PONG') && strcmp(fresh, 'PONG'), ...
         [p.name ' object: write on the pulled adapter raises; reopen and a new object on the re-plugged one answer'], ...
         sprintf('write raised %d, node back %d, reopen raised %d (%s), STREAM OFF: %s, PING: %s, new object: %s', ...
                 raised, back, reopen_raised, strtrim(text), off, again, fresh));
end

% The object on a USB adapter whose device holds CTS: a write that gives up
% says the driver still holds the bytes, NumBytesWritten counts them, and
% the device gets them once, in order, when CTS rises; serialbreak reaches
% the adapter as one break.
function check_engine(p)
  % Without flow control first: whatever CTS the checks before left, the
  % device raises it, and the break is looked at.
  o = uartboxport(p.com, p.rate, 'Timeout', 5);
  lines_on = char(writeread(o, 'LINES 1 1 0 1'));
  breaks = [modem_breaks(o), NaN];
  serialbreak(o, 50);
  breaks(2) = modem_breaks(o);
  report(breaks(2) == breaks(1) + 1, [p.name ' object: serialbreak reaches the adapter as one break'], ...
         sprintf('LINES: %s, breaks %d, then %d', lines_on, breaks(1), breaks(2)));
  delete(o);
  o = uartboxport(p.com, p.rate, 'Timeout', 5, 'FlowControl', 'hardware');
  held = 'abcdefghijklmnopqrst';
  writeline(o, 'LINES 0 1 0 1 +8000 1 1 0 1');
  ok = wait_pin(o, false, 20);
  before = numel(device_rx(p.sim));
  counted = o.NumBytesWritten;
  t0 = tic;
  id = '';
  message = '';
  try
    write(o, held);
  catch err
    id = err.identifier;
    message = err.message;
  end
  t = toc(t0);
  counted = o.NumBytesWritten - counted;
  early = getpinstatus(o).ClearToSend;
  report(ok && ~early && strcmp(id, 'uartbox:writeTimeout') && counted == numel(held) && ...
         ~isempty(strfind(message, sprintf('%d left', numel(held)))), ...
         [p.name ' object: a write held by CTS gives up, and counts what the driver still holds'], ...
         sprintf('hold seen %d, released early %d, %.2f s, "%s", %d counted: %s', ok, early, t, id, ...
                 counted, message));
  released = wait_pin(o, true, 30);
  reply = '';
  t0 = tic;
  while ~strcmp(reply, 'PONG') && toc(t0) < 20
    flush(o, 'input');
    writeline(o, '');
    reply = char(writeread(o, 'PING'));
  end
  rx = device_rx(p.sim);
  rx = char(rx(before + 1:end));
  report(released && strcmp(reply, 'PONG') && numel(strfind(rx, held)) == 1, ...
         [p.name ' object: the bytes its driver held leave once, in order'], ...
         sprintf('release seen %d, reply %s, device got "%s"', released, reply, regexprep(rx, '[^ -~]', '.')));
  delete(o);
end

% ErrorOccurredFcn's record: each call's ErrorID; told_error() returns and
% forgets them.
function out = told_error(evt)
  persistent ids
  if nargin == 1
    ids{end + 1} = evt.ErrorID;
    return;
  end
  out = ids;
  if isempty(out)
    out = {};
  end
  ids = {};
end

function n = modem_breaks(o)
  flush(o, 'input');
  reply = char(writeread(o, 'MODEM?'));
  n = str2double(regexprep(reply, '.*breaks=(\d+).*', '$1'));
end

function ok = wait_pin(o, want, timeout_s)
  t0 = tic;
  ok = false;
  while ~ok && toc(t0) < timeout_s
    ok = getpinstatus(o).ClearToSend == want;
    if ~ok
      pause(0.02);
    end
  end
end

function [chunk, raised] = evalc_getc()
  raised = false;
  data = [];
  text = '';
  try
    text = evalc('data = uartbox([]);');
  catch
    raised = true;
  end
  chunk = struct('text', text, 'data', data);
end

% ---------------------------------------------------------------------
global FAILS
FAILS = 0;
% hold: how the device can hold the line ('' where it cannot: QEMU's FTDI
% model leaves XON/XOFF to a chip it does not emulate, and its CTS is fixed).
all_checks = 'settings found console edges data lines hold flow clear unplug object engine';
ports = {
  struct('name', '16550A', 'com', 'COM1', 'dev', '/dev/ttyS1', 'sim', 'uart', 'rate', 115200, ...
         'refused', [230400 12345], 'taken', [57600 12800], 'hold', 'xoff', 'drops', true, ...
         'checks', 'settings found console data lines hold flow clear')
  struct('name', 'FTDI', 'com', 'COM2', 'dev', '/dev/ttyUSB0', 'sim', 'ftdi', 'rate', 115200, ...
         'refused', 4000000, 'taken', [3000000 500000], 'hold', '', 'drops', false, ...
         'checks', 'settings found data lines flow clear unplug object')
  struct('name', 'FTDI (usb-redir)', 'com', 'COM3', 'dev', '/dev/ttyUSB1', 'sim', 'usb0', ...
         'rate', 115200, 'refused', [], 'taken', [], 'hold', 'cts', 'drops', false, 'checks', 'edges lines hold flow unplug engine')
  struct('name', 'CDC-ACM', 'com', 'COM4', 'dev', '/dev/ttyACM0', 'sim', 'usb1', ...
         'rate', 115200, 'refused', [], 'taken', [], 'hold', '', 'drops', false, 'checks', 'settings found edges data lines flow')
};
started = tic;
which = getenv('REALDRV_CHECKS');
if isempty(which)
  which = all_checks;
end
for k = 1:numel(ports)
  p = ports{k};
  for c = strsplit(which, ' ')
    if isempty(strfind([' ' p.checks ' '], [' ' c{1} ' ']))
      continue;
    end
    printf('-- %s %s (%.0f s)\n', p.name, c{1}, toc(started));
    fflush(stdout);
    try
      feval(['check_' c{1}], p);
    catch err
      report(false, [p.name ' ' c{1}], err.message);
      evalin('base', 'clear uartbox');
    end
  end
end
printf('%d failed\n', FAILS);
exit(FAILS > 0);
