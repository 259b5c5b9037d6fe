classdef uartboxport < handle
% uartboxport  A serial port as an object, with the names of serialport.
%
%   p = uartboxport(PORT, BAUD)
%   p = uartboxport(PORT, BAUD, Name, Value, ...)
%
% Opens PORT for this program alone and starts collecting what arrives in
% the background. A script written for MATLAB's or Octave's serialport runs
% after changing only the constructor's name:
%
%   p = uartboxport('/dev/ttyUSB0', 9600);   % 'COM3' on Windows
%   configureTerminator(p, 'LF');
%   writeline(p, 'ID?');
%   id = readline(p);
%   clear p                                  % closes the port
%
% PORT     Linux: the device's path ('/dev/ttyUSB0', '/dev/serial/by-id/...')
%          or COM1 to COM99 (see help uartbox); Windows: COM1 to COM99.
% BAUD     the rate, e.g. 9600 or 115200; the port decides which it takes.
%
% NAME-VALUE ARGUMENTS (and properties of the same names)
%   DataBits     8 (default) or 7
%   Parity       'none' (default), 'odd', 'even', 'mark', 'space'
%   StopBits     1 (default), 1.5, 2
%   FlowControl  'none' (default), 'software' (XON/XOFF), 'hardware' (RTS/CTS)
%   Timeout      seconds a read waits (default 10); Inf waits until Ctrl-C
%   ByteOrder    'little-endian' (default) or 'big-endian', for typed data
%   Sleep        the background reader's pass interval in ms, 0 to 32767
%                (default 10); a longer one costs less processor time and
%                delays what a read sees by up to that much
%   RTS, DTR     fixed levels (true or false) of the two output lines; only
%                with FlowControl 'none'. Without them both lines are raised.
%
% PROPERTIES
%   Port, BaudRate, DataBits, Parity, StopBits, FlowControl, ByteOrder,
%   Timeout, Terminator, NumBytesAvailable, NumBytesWritten, UserData.
%   Setting BaudRate, DataBits, Parity, StopBits or FlowControl on an open
%   object reopens the port with the new setting (see REOPENING).
%   NumBytesAvailable counts the bytes received and not yet read.
%   Terminator is 'LF', 'CR', 'CR/LF' or a byte value; a 1-by-2 cell
%   {read, write} when the two differ.
%
% METHODS
%   data = read(p, count)            count bytes, as a 1-by-count double row
%   data = read(p, count, datatype)  count values of datatype: 'uint8',
%          'int8', 'uint16', 'int16', 'uint32', 'int32', 'uint64', 'int64',
%          'single', 'double' (a double row), 'char' (a char row) or
%          'string' (a string in MATLAB, a char row in Octave); multi-byte
%          values in ByteOrder
%   write(p, data)                   data as uint8 (values 0 to 255)
%   write(p, data, datatype)         data as values of datatype; a value
%          the type cannot hold (300 as uint8, 1.5 or NaN as an integer
%          type) is refused and nothing is sent
%   line = readline(p)               up to the read terminator, which is
%                                    not returned (a string in MATLAB)
%   writeline(p, text)               text and the write terminator
%   reply = writeread(p, text)       writeline, then readline
%   configureTerminator(p, term)     'LF' (default), 'CR', 'CR/LF' or a
%   configureTerminator(p, rterm, wterm)    byte value 0 to 255
%   flush(p)  flush(p, 'input')  flush(p, 'output')
%          drops what was received and not read; output needs nothing
%          dropped, since a write returns once its bytes have left
%   status = getpinstatus(p)         struct with logical ClearToSend,
%                                    DataSetReady, CarrierDetect, RingIndicator
%   setRTS(p, tf)  setDTR(p, tf)     a fixed level, by reopening the port;
%                                    not with hardware flow control
%   reopen(p)                        closes and opens the port again with
%                                    the same settings (after an unplug);
%                                    while the device is still away it
%                                    raises, and the object waits, holding
%                                    no port, for the next reopen
%   delete(p), or clear p            closes the port
%   serialbreak and configureCallback are refused with the reason and what
%   to do instead.
%
% READS AND TIMEOUTS
%   A read waits until it has what it asked for or Timeout seconds have
%   passed. On a timeout it returns what came (whole values only) and
%   warns with the identifier uartbox:timeout; it never waits longer.
%   Bytes beyond what a call asked for are kept, in order, for the next
%   read, readline or NumBytesAvailable. Ctrl-C during a read keeps every
%   byte already received for the next read.
%
% ERRORS
%   Every error has an identifier a program can catch (try ... catch err,
%   err.identifier) and a message with the cause and what to do:
%     uartbox:notFound        no such device, COM name or UARTBOX_PORTS folder
%     uartbox:notSerial       the path is no serial device
%     uartbox:noUart          a built-in port with no UART behind it
%     uartbox:console         the kernel's console, reached by a COM name
%     uartbox:noPermission    this user may not open the device (the group
%                             to join is named)
%     uartbox:held            another program, or another object of this
%                             one, has the port open (the holder is named)
%     uartbox:settingRefused  the port will not take a setting
%     uartbox:openFailed      the port would not open for another reason
%     uartbox:deviceGone      the device was unplugged or its other side
%                             closed; reopen(p) or a new object once back
%     uartbox:writeTimeout    a held line (XOFF, CTS) kept the bytes from
%                             leaving
%     uartbox:writeFailed     the system refused a write
%     uartbox:badArgument     an argument of the wrong type or range
%     uartbox:closed          the object was deleted
%     uartbox:notSupported    serialbreak, configureCallback
%     uartbox:tempFolder      the object's private folder could not be made
%     uartbox:notCompiled     the compiled uartbox is not on the path
%   uartbox:timeout is a warning: warning('off', 'uartbox:timeout') silences
%   it.
%
% A DEVICE THAT GOES
%   After an unplug, the bytes that came before it can still be read; once
%   they are, read, readline, write and NumBytesAvailable raise
%   uartbox:deviceGone, within about a second of the unplug. Plug the
%   adapter back in and call reopen(p), or make a new object.
%
% REOPENING
%   Changing a line setting, setRTS, setDTR and reopen close the port and
%   open it again: about 0.5 s plus Sleep. Everything received before is
%   kept; bytes the device sends while the port is closed are lost. When
%   the port refuses the new setting, the object goes back to the old one
%   and raises uartbox:settingRefused.
%
% HOW IT WORKS
%   Each object runs its own copy of the compiled uartbox, made in a
%   folder of this session that only this user may read (under tempdir),
%   and removed with the object; the folder goes with the last object.
%   uartbox itself stays free for scripts that use its call forms.
%
% See also uartbox, uartboxports, uartboxread.

  properties (SetAccess = private)
    Port = ''
    NumBytesWritten = 0
  end
  properties (Dependent)
    BaudRate
    DataBits
    Parity
    StopBits
    FlowControl
  end
  properties
    ByteOrder = 'little-endian'
    Timeout = 10
    UserData = []
  end
  properties (Dependent, SetAccess = private)
    NumBytesAvailable
    Terminator
  end
  properties (Access = private)
    Module = ''          % this object's copy of the compiled uartbox
    File = ''            % the copy's file
    Line = struct()      % the settings Init was given
    Kept = zeros(1, 0)   % received and not yet read, oldest first ...
    Parts = {}           % ... then these, as Getc brought them, joined when read
    Held = 0             % how many bytes Kept and Parts hold
    Gone = 0             % the reader's last error once the device went, else 0
    Shut = ''            % why the copy holds no port after a failed reopen, else ''
    ReadTerm = 10
    WriteTerm = 10
  end

  methods
    function obj = uartboxport(port, baud, varargin)
      if nargin < 2
        fail('badArgument', ['uartboxport needs a port and a rate, e.g. ' ...
             'uartboxport(''/dev/ttyUSB0'', 9600) or uartboxport(''COM3'', 9600).']);
      end
      obj.Port = port_name(port);
      line = struct('BaudRate', check_baud(baud), 'DataBits', 8, 'Parity', 'none', ...
                    'StopBits', 1, 'FlowControl', 'none', 'Sleep', 10, 'RTS', [], 'DTR', []);
      if mod(numel(varargin), 2) ~= 0
        fail('badArgument', 'Name-value arguments come in pairs, e.g. uartboxport(port, 9600, ''Parity'', ''even'').');
      end
      names = {'DataBits', 'Parity', 'StopBits', 'FlowControl', 'Timeout', ...
               'ByteOrder', 'Sleep', 'RTS', 'DTR'};
      for i = 1:2:numel(varargin)
        name = option_name(varargin{i}, names);
        value = varargin{i + 1};
        switch name
          case 'Timeout'
            obj.Timeout = value;
          case 'ByteOrder'
            obj.ByteOrder = value;
          case 'Sleep'
            line.Sleep = check_sleep(value);
          case {'RTS', 'DTR'}
            line.(name) = check_level(name, value);
          otherwise
            line.(name) = check_setting(name, value);
        end
      end
      check_levels(line);
      [obj.Module, obj.File] = module_copy();
      try
        open_line(obj, line);
      catch err
        drop_module(obj);
        rethrow(err);
      end
    end

    function delete(obj)
      drop_module(obj);
    end

    % ---- line settings ------------------------------------------------
    function v = get.BaudRate(obj)
      v = obj.Line.BaudRate;
    end
    function set.BaudRate(obj, v)
      change_setting(obj, 'BaudRate', v);
    end
    function v = get.DataBits(obj)
      v = obj.Line.DataBits;
    end
    function set.DataBits(obj, v)
      change_setting(obj, 'DataBits', v);
    end
    function v = get.Parity(obj)
      v = obj.Line.Parity;
    end
    function set.Parity(obj, v)
      change_setting(obj, 'Parity', v);
    end
    function v = get.StopBits(obj)
      v = obj.Line.StopBits;
    end
    function set.StopBits(obj, v)
      change_setting(obj, 'StopBits', v);
    end
    function v = get.FlowControl(obj)
      v = obj.Line.FlowControl;
    end
    function set.FlowControl(obj, v)
      change_setting(obj, 'FlowControl', v);
    end

    function set.Timeout(obj, v)
      if ~isnumeric(v) || ~isscalar(v) || ~isreal(v) || isnan(v) || v < 0
        fail('badArgument', 'Timeout is a number of seconds, 0 or more (Inf waits until Ctrl-C).');
      end
      obj.Timeout = double(v);
    end

    function set.ByteOrder(obj, v)
      v = lower(text_arg(v, 'ByteOrder'));
      if ~any(strcmp(v, {'little-endian', 'big-endian'}))
        fail('badArgument', 'ByteOrder is ''little-endian'' or ''big-endian''.');
      end
      obj.ByteOrder = v;
    end

    function t = get.Terminator(obj)
      r = terminator_name(obj.ReadTerm);
      w = terminator_name(obj.WriteTerm);
      if isequal(r, w)
        t = r;
      else
        t = {r, w};
      end
    end

    function n = get.NumBytesAvailable(obj)
      collect(obj);
      n = obj.Held;
      if n == 0
        raise_if_gone(obj);
      end
    end

    % ---- reading ------------------------------------------------------
    function data = read(obj, count, datatype)
      if nargin < 2
        fail('badArgument', 'read needs a count: read(p, count) or read(p, count, datatype).');
      end
      if nargin < 3
        datatype = 'uint8';
      end
      [type, width] = data_type(datatype);
      count = check_count(count);
      got = take_bytes(obj, count * width, width, 'read');
      data = decode(got, type, obj.ByteOrder);
    end

    function line = readline(obj)
      bytes = take_line(obj, 'readline');
      line = host_text(char(bytes));
    end

    function write(obj, data, datatype)
      if nargin < 2
        fail('badArgument', 'write needs data: write(p, data) or write(p, data, datatype).');
      end
      if nargin < 3
        datatype = 'uint8';
      end
      [type, ~] = data_type(datatype);
      send(obj, encode(data, type, obj.ByteOrder));
    end

    function writeline(obj, text)
      if nargin < 2
        fail('badArgument', 'writeline needs a text: writeline(p, ''ID?'').');
      end
      send(obj, [encode(text, 'char', obj.ByteOrder), obj.WriteTerm]);
    end

    function reply = writeread(obj, text)
      if nargin < 2
        fail('badArgument', 'writeread needs a text: reply = writeread(p, ''ID?'').');
      end
      writeline(obj, text);
      reply = readline(obj);
    end

    function configureTerminator(obj, readterm, writeterm)
      if nargin < 2
        fail('badArgument', 'configureTerminator(p, term) or configureTerminator(p, readterm, writeterm).');
      end
      if nargin < 3
        writeterm = readterm;
      end
      r = terminator_bytes(readterm);
      w = terminator_bytes(writeterm);
      obj.ReadTerm = r;
      obj.WriteTerm = w;
    end

    function flush(obj, which)
      if nargin < 2
        which = 'both';
      end
      which = lower(text_arg(which, 'flush''s buffer'));
      if ~any(strcmp(which, {'input', 'output', 'both'}))
        fail('badArgument', 'flush(p), flush(p, ''input'') or flush(p, ''output'').');
      end
      if ~strcmp(which, 'output')
        collect(obj);
        obj.Kept = zeros(1, 0);
        obj.Parts = {};
        obj.Held = 0;
      end
    end

    function status = getpinstatus(obj)
      collect(obj);
      raise_if_gone(obj);
      m = live_module(obj);
      cts = 0; dsr = 0; ring = 0; cd = 0;
      text = evalc('[cts, dsr, ring, cd] = feval(m);');
      pass_on(text);
      status = struct('ClearToSend', logical(cts), 'DataSetReady', logical(dsr), ...
                      'CarrierDetect', logical(cd), 'RingIndicator', logical(ring));
    end

    % ---- output lines and reopening -------------------------------------
    function setRTS(obj, tf)
      set_level(obj, 'RTS', tf);
    end

    function setDTR(obj, tf)
      set_level(obj, 'DTR', tf);
    end

    function reopen(obj)
      live_module(obj);
      reopen_with(obj, obj.Line);
    end

    function serialbreak(obj, varargin) %#ok<INUSD>
      fail('notSupported', ['uartbox cannot send a break. A device that takes a long run of ' ...
           'zero bits as one accepts write(p, 0) at a much lower BaudRate (set BaudRate, ' ...
           'write, set it back); otherwise use a program that can.']);
    end

    function configureCallback(obj, varargin) %#ok<INUSD>
      fail('notSupported', ['uartboxport has no callbacks (GNU Octave has no timers to run ' ...
           'them). Poll instead: while p.NumBytesAvailable == 0, pause(0.05); end, or read ' ...
           'with a Timeout.']);
    end

    function disp(obj)
      if isempty(obj.Module)
        fprintf('  uartboxport (closed)\n');
        return;
      end
      fprintf('  uartboxport with properties:\n\n');
      fprintf('                 Port: "%s"\n', obj.Port);
      fprintf('             BaudRate: %d\n', obj.Line.BaudRate);
      fprintf('             DataBits: %d\n', obj.Line.DataBits);
      fprintf('               Parity: "%s"\n', obj.Line.Parity);
      fprintf('             StopBits: %g\n', obj.Line.StopBits);
      fprintf('          FlowControl: "%s"\n', obj.Line.FlowControl);
      fprintf('            ByteOrder: "%s"\n', obj.ByteOrder);
      fprintf('              Timeout: %g\n', obj.Timeout);
      t = obj.Terminator;
      if iscell(t)
        t = sprintf('%s / %s', terminator_text(t{1}), terminator_text(t{2}));
      else
        t = terminator_text(t);
      end
      fprintf('           Terminator: %s\n', t);
      fprintf('    NumBytesAvailable: %d (received so far)\n', obj.Held);
      fprintf('      NumBytesWritten: %d\n', obj.NumBytesWritten);
      if obj.Gone || ~isempty(obj.Shut)
        fprintf('                       the device has gone: reopen(p) once it is back\n');
      end
      fprintf('\n');
    end
  end

  methods (Static, Hidden)
    % Shared with uartboxcopy: where a copy of the module may be loaded from.

    function folder = newPrivateFolder()
      % Made new, never taken over: a folder someone else made first could hold
      % a module of theirs. On Unix mktemp makes it atomically, for this user
      % alone (mode 0700).
      base = fullfile(tempdir(), 'uartboxport.');
      if isunix()
        [status, out] = system(sprintf('mktemp -d ''%sXXXXXXXX''', strrep(base, '''', '''\''''')));
        folder = strtrim(out);
        if status ~= 0 || exist(folder, 'dir') ~= 7
          fail('tempFolder', sprintf('Cannot make a private folder under %s: %s', tempdir(), folder));
        end
        return;
      end
      % Windows: the user's own temporary folder; a name that exists is
      % refused. The clock names it, so that the program's random numbers
      % are not drawn on.
      for attempt = 1:20
        folder = sprintf('%s%d_%.0f', base, attempt, mod(now() * 86400e6, 1e12));
        if exist(folder, 'dir') || exist(folder, 'file')
          continue;
        end
        if mkdir(folder) && exist(folder, 'dir') == 7
          return;
        end
      end
      fail('tempFolder', sprintf('Cannot make a new folder under %s.', tempdir()));
    end

    function checkPrivateFolder(folder)
      % Before a copy is loaded from it: the folder is this user's alone and is
      % no link to somewhere else.
      if ~isunix()
        return;
      end
      q = strrep(folder, '''', '''\''''');
      [status, out] = system(sprintf(['d=''%s''; [ -d "$d" ] && [ ! -L "$d" ] && ' ...
                                      '[ "$(stat -c %%u:%%a "$d")" = "$(id -u):700" ]'], q));
      if status ~= 0
        fail('tempFolder', sprintf(['%s is no longer a folder of this user''s alone (mode 700); ' ...
             'uartboxport will not load code from it. %s'], folder, strtrim(out)));
      end
    end

    function removePrivateFolder(folder)
      % The folder leaves the path and goes with the copies in it. At the
      % host's exit they may still be loaded: Linux lets their files go
      % regardless; where a system keeps a loaded file, it stays.
      if exist(folder, 'dir') ~= 7
        return;
      end
      if any(strcmp(folder, strsplit(path(), pathsep())))
        rmpath(folder);
      end
      copies = dir(fullfile(folder, 'uartbox*'));
      for i = 1:numel(copies)
        delete(fullfile(folder, copies(i).name));
      end
      if numel(dir(folder)) <= 2
        rmdir(folder);
      end
    end
  end

  methods (Access = private)
    % The calls into this object's copy of the module.

    function open_line(obj, line)
      % Init of this object's copy; on a refusal the copy holds nothing and the
      % error names the cause.
      m = obj.Module;
      port = obj.Port;
      args = {port, line.BaudRate, line.DataBits, parity_code(line.Parity), line.StopBits, ...
              flow_code(line), line.Sleep};
      ok = false;
      text = evalc('try; feval(m, args{:}); ok = true; catch err; end'); %#ok<NASGU>
      if ~ok
        open_failure(port, text, line);
      end
      obj.Line = line;
      obj.Gone = 0;
      obj.Shut = '';
    end

    function close_line(obj)
      % Runs the copy's at-exit handler: the reader stops, DTR goes down, the
      % port is released. What it prints (the usage text) is not the user's.
      m = obj.Module;
      if ~isempty(m)
        evalc('clear(m)');
      end
    end

    function m = live_module(obj)
      m = obj.Module;
      if isempty(m)
        fail('closed', 'This uartboxport was deleted; make a new one: p = uartboxport(port, baud).');
      end
    end

    function [n, got] = collect(obj)
      % One Getc into the kept bytes, at once, so that an interrupt after it
      % loses nothing; n is how many it brought, got those bytes. A read
      % error of the reader means the device has gone. Appending to a list
      % of parts costs the same however much is kept, so a long read keeps
      % up with a fast line.
      n = 0;
      got = zeros(1, 0);
      m = obj.Module;   % live_module's check, inline: this runs for every Getc
      if isempty(m)
        live_module(obj);
      elseif ~isempty(obj.Shut)
        return;   % no port: raise_if_gone says so
      end
      text = evalc('got = feval(m, []);');
      n = numel(got);
      if n > 0
        obj.Parts{end + 1} = got;
        obj.Held = obj.Held + n;
      end
      if ~isempty(text)
        gone = regexp(text, '\[uartbox\]264 lasterror=(\d+)', 'tokens', 'once');
        if ~isempty(gone) && ~obj.Gone
          obj.Gone = max(1, str2double(gone{1}));
        end
      end
    end

    function bytes = take(obj, k)
      % The oldest k kept bytes, which leave the kept ones.
      if ~isempty(obj.Parts)
        obj.Kept = [obj.Kept, obj.Parts{:}];
        obj.Parts = {};
      end
      bytes = obj.Kept(1:k);
      obj.Kept = obj.Kept(k + 1:end);
      obj.Held = obj.Held - k;
    end

    function raise_if_gone(obj)
      if ~obj.Gone && isempty(obj.Shut)
        return;
      end
      kept = '';
      if obj.Held > 0
        kept = sprintf([' The %d bytes it sent last, which the call could not use, are kept: ' ...
                        'read(p, p.NumBytesAvailable) returns them.'], obj.Held);
      end
      if ~isempty(obj.Shut)
        fail('deviceGone', sprintf('The port %s is not open: %s%s Call reopen(p) once the device is back.', ...
             obj.Port, obj.Shut, kept));
      end
      fail('deviceGone', sprintf(['The device behind %s has gone (unplugged, or its other side ' ...
           'closed; the reader''s last error was %d).%s Plug it back in and call reopen(p), or ' ...
           'make a new uartboxport.'], obj.Port, obj.Gone, kept));
    end

    function send(obj, bytes)
      m = live_module(obj);
      if obj.Gone || ~isempty(obj.Shut)
        raise_if_gone(obj);
      end
      if isempty(bytes)
        return;   % an empty Putc would be a Getc
      end
      data = uint8(bytes); %#ok<NASGU>
      text = evalc('feval(m, data);');
      failed = {};
      if ~isempty(text)
        failed = regexp(text, '\[uartbox\]400 lasterror=(\d+)', 'tokens', 'once');
      end
      if ~isempty(failed)
        code = str2double(failed{1});
        if code == 1460
          fail('writeTimeout', sprintf(['%d bytes to %s did not all leave: the line is held (XOFF from ' ...
               'the device, CTS low with hardware flow control, or a device that stopped reading). ' ...
               'Check the device and FlowControl; the bytes not sent are dropped.'], numel(bytes), obj.Port));
        end
        % A device that has gone refuses writes too: the reader tells it
        % within a pass, which is worth waiting for to name the cause.
        t0 = tic;
        while ~obj.Gone && toc(t0) < 0.2 + obj.Line.Sleep / 1000
          collect(obj);
          pause(0.005);
        end
        raise_if_gone(obj);
        fail('writeFailed', sprintf('The system refused the write to %s (error %d); nothing more was sent.', ...
             obj.Port, code));
      end
      obj.NumBytesWritten = obj.NumBytesWritten + numel(bytes);
    end

    function got = take_bytes(obj, n, width, what)
      % n bytes from the kept ones, waiting for more until Timeout; on a timeout
      % whole values of width bytes, and a warning.
      t0 = tic;
      last = 0;   % when bytes last came, in s from t0
      while obj.Held < n
        if collect(obj) > 0
          last = toc(t0);
          if obj.Held >= n
            break;
          end
        end
        if obj.Gone || ~isempty(obj.Shut)
          raise_if_gone(obj);
        end
        now_s = toc(t0);
        if now_s >= obj.Timeout
          got = take(obj, obj.Held - mod(obj.Held, width));
          timed_out(obj, what, n, numel(got));
          return;
        end
        poll_pause(now_s - last, obj.Timeout - now_s);
      end
      got = take(obj, n);
    end

    function bytes = take_line(obj, what)
      % Up to the read terminator, which is dropped; each part is searched
      % once, with the end of the one before for a terminator across two.
      term = char(obj.ReadTerm);
      take(obj, 0);   % joins the parts
      at = strfind(char(obj.Kept), term);
      searched = obj.Held;
      tail = obj.Kept(max(1, end - numel(term) + 2):end);
      t0 = tic;
      last = 0;
      while isempty(at)
        [n, got] = collect(obj);
        if n > 0
          last = toc(t0);
          window = [tail, got];
          hit = strfind(char(window), term);
          if ~isempty(hit)
            at = searched - numel(tail) + hit(1);
            break;
          end
          searched = searched + n;
          tail = window(max(1, end - numel(term) + 2):end);
          continue;
        end
        if obj.Gone || ~isempty(obj.Shut)
          raise_if_gone(obj);
        end
        now_s = toc(t0);
        if now_s >= obj.Timeout
          bytes = take(obj, obj.Held);
          timed_out(obj, what, [], numel(bytes));
          return;
        end
        poll_pause(now_s - last, obj.Timeout - now_s);
      end
      bytes = take(obj, at(1) + numel(term) - 1);
      bytes = bytes(1:end - numel(term));
    end

    function timed_out(obj, what, wanted, got)
      if isempty(wanted)
        detail = sprintf('no terminator came; the %d bytes that did are returned', got);
      else
        detail = sprintf('%d of %d bytes came and are returned', got, wanted);
      end
      warning('uartbox:timeout', '%s on %s timed out after %g s: %s.', what, obj.Port, obj.Timeout, detail);
    end

    function change_setting(obj, name, value)
      value = check_setting(name, value);
      line = obj.Line;
      if ~isfield(line, name)
        % Property defaults are applied before the constructor has a line.
        return;
      end
      line.(name) = value;
      check_levels(line);
      live_module(obj);
      reopen_with(obj, line);
    end

    function set_level(obj, name, tf)
      line = obj.Line;
      line.(name) = check_level(name, tf);
      check_levels(line);
      live_module(obj);
      reopen_with(obj, line);
    end

    function reopen_with(obj, line)
      % What came before the reopen stays kept; a refused setting puts the old
      % line back. Where the port will not open at all (the device is still
      % away), the object stays, holding no port, for a later reopen.
      collect(obj);
      old = obj.Line;
      if isempty(obj.Shut)
        close_line(obj);
      end
      try
        open_line(obj, line);
        return;
      catch err
      end
      restored = false;
      if ~isequal(line, old)
        try
          open_line(obj, old);
          restored = true;
        catch
        end
      end
      if restored
        rethrow(err);
      end
      obj.Shut = err.message;
      error(err.identifier, '%s The port is not open now; call reopen(p) once it can be.', err.message);
    end

    function drop_module(obj)
      m = obj.Module;
      if isempty(m)
        return;
      end
      close_line(obj);
      obj.Module = '';
      if exist(obj.File, 'file')
        delete(obj.File);
      end
      module_copy('release', fileparts(obj.File));
    end
  end
end

% =====================================================================
% Waiting, and the module copy.

function poll_pause(quiet, left)
% Between two Getc calls that brought nothing. Within 2 ms of the last
% byte (or of the start) none, so that an answer or the rest of a burst
% is taken as it comes and the ring never fills behind a read; then short
% ones that grow with the quiet, up to 10 ms, so that a long wait costs
% little processor time; never past the timeout.
if quiet >= 0.002
  pause(min([0.01, max(0.001, quiet / 8), max(0, left)]));
end
end

function [name, dest] = module_copy(release, gone) %#ok<INUSL>
% A copy of the compiled uartbox under a name of its own, in this
% session's private folder. With 'release', the folder leaves the path and
% goes once the last copy in it has gone.
persistent made count
if isempty(count)
  count = 0;
end
if nargin == 2
  if exist(gone, 'dir') == 7 && numel(dir(gone)) <= 2
    uartboxport.removePrivateFolder(gone);
    if isequal(made, gone)
      made = [];
    end
  end
  return;
end
src = which('uartbox');
[~, ~, ext] = fileparts(src);
if isempty(src) || strcmp(ext, '.m')
  fail('notCompiled', ['The compiled uartbox is not on the path: add the folder that holds ' ...
       'uartbox.mex (GNU Octave), uartbox.mexa64 or uartbox.mexw64 (MATLAB), as built, with addpath.']);
end
if isempty(made) || exist(made, 'dir') ~= 7
  made = uartboxport.newPrivateFolder();
end
uartboxport.checkPrivateFolder(made);
count = count + 1;
name = sprintf('uartboxport_%d', count);
dest = fullfile(made, [name ext]);
while exist(dest, 'file')
  count = count + 1;
  name = sprintf('uartboxport_%d', count);
  dest = fullfile(made, [name ext]);
end
[ok, message] = copyfile(src, dest);
if ~ok
  fail('tempFolder', sprintf('Cannot copy %s to %s: %s', src, dest, message));
end
if ~any(strcmp(made, strsplit(path(), pathsep())))
  addpath(made);
end
rehash();
end

% =====================================================================
% The cause of a refused Init.

function open_failure(port, text, line)
site = regexp(text, 'Error in uartbox\[(\d+)\]', 'tokens', 'once');
step = regexp(text, '(\w+) Failed GetLastError = (-?\d+)', 'tokens', 'once');
if isempty(site)
  % Not the extension's own error exit: the host's (an interrupt).
  fail('openFailed', sprintf('Opening %s was interrupted or failed in the host.', port));
end
site = str2double(site{1});
code = -1;
if ~isempty(step)
  code = str2double(step{2});
end
if isempty(step) || ~strcmp(step{1}, 'CreateFile')
  if ~isempty(step)
    fail('settingRefused', sprintf(['%s refused its settings (%s failed, error %d): BaudRate %d, ' ...
         'DataBits %d, Parity %s, StopBits %g, FlowControl %s. Use a rate and framing the device ' ...
         'supports; a USB adapter takes most rates, a built-in port the standard ones up to 115200.'], ...
         port, step{1}, code, line.BaudRate, line.DataBits, line.Parity, line.StopBits, line.FlowControl));
  end
  if site == 331 || site == 334
    fail('badArgument', sprintf(['%s is no port name uartbox takes: COM1 to COM99, or on Linux a ' ...
         'device''s path, e.g. /dev/ttyUSB0.'], port));
  end
  fail('openFailed', sprintf('uartbox refused to open %s (error exit %d); see help uartbox.', port, site));
end
info = device_info(port);
state = field_or(info, 'state', '');
by_name = isempty(regexp(port, '^/', 'once'));
if by_name && (strcmp(state, 'console') || strcmp(field_or(info, 'console', '0'), '1'))
  fail('console', sprintf(['%s is the kernel''s console (%s): it carries the system''s messages, ' ...
       'and a COM name never opens it. Name the device''s path on purpose if you mean it.'], ...
       port, field_or(info, 'device', port)));
end
switch code
  case 170
    fail('console', sprintf(['%s reaches the kernel''s console: it carries the system''s messages, ' ...
         'and a COM name never opens it. Name the device''s path on purpose if you mean it.'], port));
  case 2
    fail('notFound', sprintf('%s does not exist%s. uartboxports lists the ports and serial devices there are.', ...
         port, where_named(port, info)));
  case 3
    folder = field_or(info, 'ports', '');
    if isempty(folder)
      folder = 'it is set but empty';
    end
    fail('notFound', sprintf(['%s cannot be looked up: UARTBOX_PORTS names no folder ' ...
         '(%s). Fix the variable or unset it.'], port, folder));
  case 1
    if strcmp(state, 'no uart') || strcmp(field_or(info, 'uart', ''), '0')
      fail('noUart', sprintf(['%s is a built-in port with no UART behind it: nothing is wired there. ' ...
           'uartboxports lists the ports that are.'], port));
    end
    fail('notSerial', sprintf(['%s is no serial device (a plain file, a folder, /dev/null or a ' ...
         'virtual terminal). Name the adapter''s device; uartboxports lists them.'], port));
  case 5
    held_or_denied(port, info);
end
fail('openFailed', sprintf('%s would not open (error %d, exit %d); uartboxports tells why.', port, code, site));
end

function held_or_denied(port, info)
state = field_or(info, 'state', '');
holders = field_or(info, 'holders', '');
self = field_or(info, 'self', '');
if strcmp(state, 'no permission')
  group = field_or(info, 'group', '');
  user = field_or(info, 'user', '');
  if isempty(group) || strcmp(group, 'root')
    fail('noPermission', sprintf(['This user (%s) may not open %s, which belongs to root alone. ' ...
         'Ask the administrator for a udev rule that gives the device a group you can join ' ...
         '(usually dialout).'], user, field_or(info, 'device', port)));
  end
  fail('noPermission', sprintf(['This user may not open %s: it belongs to group %s. Run  sudo ' ...
       'usermod -aG %s %s  then log out and in again (a new group counts from the next login).'], ...
       field_or(info, 'device', port), group, group, user));
end
if ~isempty(holders)
  mine = ~isempty(self) && ~isempty(regexp(holders, ['(^|, )' self ' '], 'once'));
  if mine
    fail('held', sprintf(['%s is already open in this program: another uartboxport, uartbox or a ' ...
         'copy of it holds it. Delete that object (or clear uartbox) first.'], port));
  end
  fail('held', sprintf('%s is held by another program (%s): close it there first.', port, holders));
end
if ispc()
  fail('held', sprintf(['%s is in use by another program, or this user may not open it. Close ' ...
       'the other program (a terminal, an IDE''s serial monitor) first.'], port));
end
fail('held', sprintf(['%s is held by another program, or this user may not open it; uartboxports ' ...
     'names the holder where it can see it (processes of other users only as root).'], port));
end

function s = where_named(port, info)
s = '';
if ~isempty(field_or(info, 'ports', '')) && isempty(regexp(port, '^/', 'once'))
  s = sprintf(' (it is looked up as %s)', field_or(info, 'path', ''));
end
end

function info = device_info(port)
% What the compiled helper says about the port, by the same rules as the
% open, as a struct of texts; empty where there is no helper (Windows).
info = struct();
if ispc() || exist('uartboxdevice') ~= 3 %#ok<EXIST>
  return;
end
try
  lines = strsplit(char(uartboxdevice(port)), char(10));
catch
  return;
end
for i = 1:numel(lines)
  kv = strsplit(lines{i}, char(9));
  if numel(kv) == 2 && isvarname(kv{1})
    info.(kv{1}) = kv{2};
  end
end
end

function v = field_or(s, name, default)
v = default;
if isfield(s, name)
  v = s.(name);
end
end

% =====================================================================
% Arguments.

function fail(cause, message)
error(['uartbox:' cause], '%s', message);
end

function t = text_arg(v, what)
if isstring(v) && isscalar(v)
  v = char(v);
end
if ~ischar(v) || (~isempty(v) && size(v, 1) ~= 1)
  fail('badArgument', sprintf('%s must be a text.', what));
end
t = v;
end

function name = port_name(port)
name = text_arg(port, 'The port');
if isempty(name)
  fail('badArgument', 'The port is empty: name it, e.g. ''/dev/ttyUSB0'' or ''COM3''.');
end
end

function b = check_baud(v)
if ~isnumeric(v) || ~isscalar(v) || ~isreal(v) || ~isfinite(v) || v < 1 || v ~= floor(v) || v > 2147483647
  fail('badArgument', 'BaudRate is a whole number of bits per second, e.g. 9600 or 115200.');
end
b = double(v);
end

function s = check_sleep(v)
if ~isnumeric(v) || ~isscalar(v) || ~isreal(v) || ~isfinite(v) || v < 0 || v > 32767 || v ~= floor(v)
  fail('badArgument', 'Sleep is the reader''s pass interval in ms, a whole number from 0 to 32767.');
end
s = double(v);
end

function v = check_level(name, v)
if ~(islogical(v) || isnumeric(v)) || ~isscalar(v) || ~(v == 0 || v == 1)
  fail('badArgument', sprintf('%s is true or false.', name));
end
v = logical(v);
end

function check_levels(line)
if (~isempty(line.RTS) || ~isempty(line.DTR)) && ~strcmp(line.FlowControl, 'none')
  fail('badArgument', sprintf(['RTS and DTR take fixed levels only with FlowControl ''none''; with ' ...
       '''%s'' flow control the port drives them.'], line.FlowControl));
end
end

function v = check_setting(name, v)
switch name
  case 'BaudRate'
    v = check_baud(v);
  case 'DataBits'
    if ~isnumeric(v) || ~isscalar(v) || ~(v == 7 || v == 8)
      fail('badArgument', 'DataBits is 8 or 7 (uartbox does not take 5 or 6).');
    end
    v = double(v);
  case 'StopBits'
    if ~isnumeric(v) || ~isscalar(v) || ~any(v == [1 1.5 2])
      fail('badArgument', 'StopBits is 1, 1.5 or 2.');
    end
    v = double(v);
  case 'Parity'
    v = lower(text_arg(v, 'Parity'));
    if ~any(strcmp(v, {'none', 'odd', 'even', 'mark', 'space'}))
      fail('badArgument', 'Parity is ''none'', ''odd'', ''even'', ''mark'' or ''space''.');
    end
  case 'FlowControl'
    v = lower(text_arg(v, 'FlowControl'));
    if ~any(strcmp(v, {'none', 'software', 'hardware'}))
      fail('badArgument', 'FlowControl is ''none'', ''software'' (XON/XOFF) or ''hardware'' (RTS/CTS).');
    end
end
end

function name = option_name(v, names)
if ~((ischar(v) && size(v, 1) == 1) || (isstring(v) && isscalar(v)))
  fail('badArgument', 'A name-value argument''s name must be a text, e.g. ''Parity''.');
end
hit = strcmpi(char(v), names);
if ~any(hit)
  fail('badArgument', sprintf('uartboxport has no option %s; the options are %s.', char(v), ...
       strjoin(names, ', ')));
end
name = names{hit};
end

function code = parity_code(p)
code = find(strcmp(p, {'none', 'odd', 'even', 'mark', 'space'})) - 1;
end

function code = flow_code(line)
switch line.FlowControl
  case 'software'
    code = 1;
  case 'hardware'
    code = 2;
  otherwise
    if isempty(line.RTS) && isempty(line.DTR)
      code = 0;
    else
      rts = isempty(line.RTS) || line.RTS;
      dtr = isempty(line.DTR) || line.DTR;
      code = 4 + 2 * rts + dtr;
    end
end
end

function n = check_count(v)
if ~isnumeric(v) || ~isscalar(v) || ~isreal(v) || ~isfinite(v) || v < 0 || v ~= floor(v) || v > 2^40
  fail('badArgument', 'count is a whole number of values, 0 or more.');
end
n = double(v);
end

function [type, width] = data_type(v)
types = {'uint8', 'int8', 'uint16', 'int16', 'uint32', 'int32', 'uint64', 'int64', ...
         'single', 'double', 'char', 'string'};
widths = [1 1 2 2 4 4 8 8 4 8 1 1];
v = lower(text_arg(v, 'datatype'));
hit = strcmp(v, types);
if ~any(hit)
  fail('badArgument', sprintf('datatype is one of %s.', strjoin(types, ', ')));
end
type = types{hit};
width = widths(hit);
end

function data = decode(bytes, type, order)
switch type
  case 'char'
    data = char(bytes);
  case 'string'
    data = host_text(char(bytes));
  case 'uint8'
    data = bytes;
  otherwise
    values = typecast(uint8(bytes), type);
    if strcmp(order, 'big-endian')
      values = swapbytes(values);
    end
    data = double(reshape(values, 1, []));
end
end

function bytes = encode(data, type, order)
if ischar(data) && strcmp(type, 'char') && size(data, 1) <= 1 && all(data <= 255)
  bytes = double(data);   % the common case, text, at once
  return;
end
if isstring(data)
  data = char(data);
end
if ~(isnumeric(data) || ischar(data) || islogical(data)) || ~isreal(data) || (~isempty(data) && ~isvector(data))
  fail('badArgument', 'data is a row or column of numbers, or a text.');
end
if strcmp(type, 'string')
  type = 'char';
end
data = reshape(data, 1, []);
if any(strcmp(type, {'char', 'single', 'double'}))
  if strcmp(type, 'char')
    codes = double(data);
    if any(codes < 0 | codes > 255 | codes ~= floor(codes))
      fail('badArgument', 'Text to send must be characters 0 to 255 (one byte each).');
    end
    bytes = codes;
    return;
  end
  values = cast(double(data), type);
else
  d = double(data);
  lo = double(intmin(type));
  hi = double(intmax(type));
  if any(isnan(d) | d ~= floor(d) | d < lo | d > hi)
    fail('badArgument', sprintf(['A value cannot be sent as %s: each must be a whole number ' ...
         'from %d to %d. Nothing was sent.'], type, intmin(type), intmax(type)));
  end
  values = cast(data, type);
end
if strcmp(order, 'big-endian')
  values = swapbytes(values);
end
bytes = double(typecast(values, 'uint8'));
end

function t = terminator_bytes(v)
if (ischar(v) && size(v, 1) == 1) || (isstring(v) && isscalar(v))
  switch upper(char(v))
    case 'LF'
      t = 10;
    case 'CR'
      t = 13;
    case {'CR/LF', 'CRLF'}
      t = [13 10];
    otherwise
      fail('badArgument', 'A terminator is ''LF'', ''CR'', ''CR/LF'' or a byte value 0 to 255.');
  end
  return;
end
if ~isnumeric(v) || ~isscalar(v) || ~isreal(v) || ~(v >= 0 && v <= 255 && v == floor(v))
  fail('badArgument', 'A terminator is ''LF'', ''CR'', ''CR/LF'' or a byte value 0 to 255.');
end
t = double(v);
end

function n = terminator_name(t)
if isequal(t, 10)
  n = 'LF';
elseif isequal(t, 13)
  n = 'CR';
elseif isequal(t, [13 10])
  n = 'CR/LF';
else
  n = t;
end
end

function s = terminator_text(t)
if ischar(t)
  s = ['"' t '"'];
else
  s = sprintf('%d', t);
end
end

function t = host_text(c)
% A string where the host has them (MATLAB), a char row in GNU Octave.
t = c;
if isempty(t)
  t = '';
end
if ~exist('OCTAVE_VERSION', 'builtin')
  t = string(c);
end
end

function pass_on(text)
% What the extension printed beyond the expected: shown, never dropped.
if ~isempty(text)
  fprintf('%s', text);
end
end
