classdef uartboxport < handle
% uartboxport  A serial port as an object, with the names of serialport.
%
%   p = uartboxport(PORT, BAUD)
%   p = uartboxport(PORT, BAUD, Name, Value, ...)
%   p = uartboxport(PORT, 'BaudRate', BAUD, Name, Value, ...)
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
% NAME-VALUE ARGUMENTS (and properties of the same names; names in any case)
%   BaudRate     the rate, when it is not given second (Octave's form)
%   DataBits     8 (default) or 7
%   Parity       'none' (default), 'odd', 'even', 'mark', 'space'
%   StopBits     1 (default), 1.5, 2
%   FlowControl  'none' (default), 'software' (XON/XOFF), 'hardware' (RTS/CTS)
%   Timeout      seconds a read waits (default 10); Inf waits until Ctrl-C
%   ByteOrder    'little-endian' (default) or 'big-endian', for typed data
%   Sleep        accepted, for scripts written for earlier versions (a whole
%                number of ms, 0 to 32767), and ignored: the reader now
%                waits on the device, with no pass interval to set
%   RTS, DTR     fixed levels (true or false) of the two output lines; only
%                with FlowControl 'none'. Without them both lines are raised.
%   Tag          a text of your own (default ''); UserData, any value
%
% PROPERTIES
%   Port, BaudRate, DataBits, Parity, StopBits, FlowControl, ByteOrder,
%   Timeout, Terminator, NumBytesAvailable, NumBytesWritten, UserData, Tag,
%   BytesAvailableFcnMode, BytesAvailableFcnCount, BytesAvailableFcn (read
%   only: configureCallback sets them), ErrorOccurredFcn (see CALLBACKS).
%   set(p, name, value, ...) and set(p, struct) set them, get(p, name) and
%   get(p, {names}) read them, get(p) gives a struct of all of them, as in
%   Octave's serialport; names in any case. A misspelt name in set, get or
%   the constructor raises uartbox:badArgument naming the nearest property.
%   A misspelt direct assignment (p.Timout = 3) is the host's own error:
%   in GNU Octave "subsasgn: unknown property: Timout", with no
%   identifier; in MATLAB, MATLAB:noPublicFieldForClass.
%   Setting BaudRate, DataBits, Parity, StopBits or FlowControl on an open
%   object changes the open port (see REOPENING).
%   NumBytesAvailable counts the bytes received and not yet read.
%   NumBytesWritten counts the bytes that have left, and after a write
%   that gave up (uartbox:writeTimeout) those the driver still holds and
%   will send: a USB adapter's driver keeps what it has, a UART's drops it.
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
%          type, 2^63 as int64) is refused and nothing is sent
%   line = readline(p)               up to the read terminator, which is
%                                    not returned (a string in MATLAB)
%   writeline(p, text)               text and the write terminator
%   reply = writeread(p, text)       writeline, then readline
%   data = readbinblock(p)           one definite-length block,
%   data = readbinblock(p, datatype) #<n digits><length><data>, as uint8
%          values or values of datatype (a double row; text for 'char'
%          and 'string'); bytes before its # are dropped, bytes after it
%          stay. Timeout is for the whole block: on a timeout what came is
%          dropped, [] returned, and uartbox:timeout warned. A malformed
%          header (#0, a length not made of digits) raises
%          uartbox:badBlock and drops what was held.
%   writebinblock(p, data, datatype) data as values of datatype in one
%          block, then the write terminator
%   configureTerminator(p, term)     'LF' (default), 'CR', 'CR/LF' or a
%   configureTerminator(p, rterm, wterm)    byte value 0 to 255
%   flush(p)  flush(p, 'input')  flush(p, 'output')
%          input: drops what was received and not read, the driver's
%          input queue included; output: drops what the driver still holds
%          to send; without a second argument, both
%   status = getpinstatus(p)         struct with logical ClearToSend,
%                                    DataSetReady, CarrierDetect, RingIndicator
%   setRTS(p, tf)  setDTR(p, tf)     a fixed level, set on the open port;
%                                    not with hardware flow control
%   serialbreak(p)  serialbreak(p, ms)
%          holds the line at 0 (a break) for 10 ms, or for ms
%          milliseconds (a whole number, 1 to 10000); returns when it ends
%   reopen(p)                        closes the port and opens it again
%                                    with the same settings (after an
%                                    unplug); see REOPENING
%   delete(p), or clear p            closes the port
%   configureCallback(p, 'terminator', fcn)    see CALLBACKS
%   configureCallback(p, 'byte', count, fcn)
%   configureCallback(p, 'off')
%   runCallbacks(p)                  runs p's callbacks that are due, now
%
% CALLBACKS
%   configureCallback(p, 'terminator', fcn) calls fcn(p, evt) for each read
%   terminator that comes; configureCallback(p, 'byte', count, fcn) for
%   each count bytes that come; configureCallback(p, 'off') stops them at
%   once, and delete(p) too. They set BytesAvailableFcnMode ('off',
%   'terminator', 'byte'), BytesAvailableFcnCount (default 64) and
%   BytesAvailableFcn. evt has the fields BytesAvailableFcnCount (the
%   bytes of the event: the line with its terminator, or count) and
%   AbsTime (a datetime in MATLAB, a clock vector in GNU Octave). The
%   callback usually reads what came (readline(p) or read(p, count)); it
%   gets every byte once, in order, and may read more or less than the
%   event's bytes.
%   p.ErrorOccurredFcn = fcn calls fcn(p, evt) once when the device goes,
%   with evt.ErrorID ('uartbox:deviceGone'), evt.Message and evt.AbsTime;
%   the bytes received before it can still be read, then the next call
%   that needs the port raises the error.
%   Callbacks run on the host's own thread, one at a time, never inside
%   another call of the object:
%     MATLAB:      from a timer the object owns, whenever MATLAB runs
%                  timers (idle at the prompt, in pause and drawnow);
%     GNU Octave:  from its input event hook, while the prompt waits for
%                  a command. pause and drawnow run no hook there: a
%                  script that waits calls uartboxcallbacks() in its loop,
%                  e.g. while ~done, uartboxcallbacks(); pause(0.05); end
%   A callback that raises is told as a warning (uartbox:callbackFailed,
%   with its identifier and message); the later callbacks still run.
%   While a callback is configured the object is kept in the callbacks'
%   list: clear p leaves it open and its callbacks running; call
%   configureCallback(p, 'off') (and p.ErrorOccurredFcn = []) or delete(p)
%   first. delete(p) takes it off the list, and the hook or timer goes
%   with the last object.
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
%     uartbox:noPermission    this user may not open the device (the fix
%                             is named, as uartboxports names it)
%     uartbox:held            another program, or another object of this
%                             one, has the port open (the holder is named)
%     uartbox:settingRefused  the port will not take a setting
%     uartbox:tooManyFiles    the program has no file descriptors left:
%                             close objects or raise ulimit -n
%     uartbox:openFailed      the port would not open for another reason
%     uartbox:deviceGone      the device was unplugged or its other side
%                             closed; reopen(p) or a new object once back
%     uartbox:writeTimeout    a held line (XOFF, CTS) kept the bytes from
%                             leaving (the message says how many did not)
%     uartbox:writeFailed     the system refused a write
%     uartbox:badArgument     an argument of the wrong type or range
%     uartbox:badBlock        readbinblock met a malformed block header
%     uartbox:closed          the object was deleted
%     uartbox:notSupported    a break on a device with no line to hold
%     uartbox:notCompiled     the compiled engine is not on the path
%   uartbox:timeout is a warning: warning('off', 'uartbox:timeout') silences
%   it. It is shown without a backtrace through this class's functions.
%   uartbox:callbackFailed is the warning of a callback that raised.
%
% A DEVICE THAT GOES
%   After an unplug, the bytes that came before it can still be read; once
%   they are, read, readline, write and NumBytesAvailable raise
%   uartbox:deviceGone. Plug the adapter back in and call reopen(p), or
%   make a new object.
%
% REOPENING
%   A line setting, setRTS and setDTR change the open port: it stays open
%   and nothing received is lost. When the port refuses a new setting, the
%   old one stays in force and uartbox:settingRefused is raised.
%   reopen(p) closes the port and opens it again with the same settings;
%   what was received and not read goes with the old port. While the
%   device is still away reopen raises (uartbox:notFound, say), and the
%   object holds no port: its reads and writes raise uartbox:deviceGone
%   until a later reopen(p) succeeds.
%
% HOW IT WORKS
%   All objects share one compiled engine, uartboxengine, in the private
%   folder beside this file, which only the toolbox's own files can call.
%   Each open port is a record in it with its own reader, which waits on
%   the device and keeps what arrives while the program does other things;
%   a read waits for the reader's signal in slices of at most 0.1 s, so
%   that Ctrl-C ends it. Nothing is copied or written to disk. uartbox
%   itself stays free for scripts that use its call forms.
%
% See also uartbox, uartboxports, uartboxread.

  properties (SetAccess = private)
    Port = ''
    NumBytesWritten = 0
    BytesAvailableFcnMode = 'off'
    BytesAvailableFcnCount = 64
    BytesAvailableFcn = []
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
    Tag = ''
    ErrorOccurredFcn = []
  end
  properties (Dependent, SetAccess = private)
    NumBytesAvailable
    Terminator
  end
  properties (Access = private)
    Id = []              % the engine's port; 0 while a failed reopen left none, [] once deleted
    Sent = 0             % what the engine's port has counted as sent, as NumBytesWritten has it
    Line = struct()      % the settings the port has
    ReadTerm = 10
    WriteTerm = 10
    Pending = zeros(1, 0)   % bytes the callbacks took from the engine, read before its own
    Calling = false         % a callback of this object runs: no other may start
    ErrorTold = false       % ErrorOccurredFcn was called for this port
    Timer = []              % MATLAB's timer that runs the callbacks
    Watched = []            % the key of this object in uartboxcallbacks' list, while it is there
  end

  methods
    function obj = uartboxport(port, varargin)
      % The rate comes first as a number (MATLAB's form) or among the
      % name-value pairs as BaudRate (Octave's).
      if nargin < 1
        fail('badArgument', ['uartboxport needs a port and a rate, e.g. ' ...
             'uartboxport(''/dev/ttyUSB0'', 9600) or uartboxport(''COM3'', ''BaudRate'', 9600).']);
      end
      obj.Port = port_name(port);
      baud = [];
      if ~isempty(varargin) && ~is_text(varargin{1})
        baud = check_baud(varargin{1});
        varargin(1) = [];
      end
      line = struct('BaudRate', baud, 'DataBits', 8, 'Parity', 'none', ...
                    'StopBits', 1, 'FlowControl', 'none', 'RTS', [], 'DTR', []);
      if mod(numel(varargin), 2) ~= 0
        fail('badArgument', 'Name-value arguments come in pairs, e.g. uartboxport(port, 9600, ''Parity'', ''even'').');
      end
      names = {'BaudRate', 'DataBits', 'Parity', 'StopBits', 'FlowControl', 'Timeout', ...
               'ByteOrder', 'Tag', 'UserData', 'Sleep', 'RTS', 'DTR'};
      for i = 1:2:numel(varargin)
        name = option_name(varargin{i}, names, 'option');
        value = varargin{i + 1};
        switch name
          case {'Timeout', 'ByteOrder', 'Tag', 'UserData'}
            obj.(name) = value;
          case 'Sleep'
            check_sleep(value);   % a mistake in an old script still shows
          case {'RTS', 'DTR'}
            line.(name) = check_level(name, value);
          otherwise
            line.(name) = check_setting(name, value);
        end
      end
      if isempty(line.BaudRate)
        fail('badArgument', ['uartboxport needs a port and a rate, e.g. ' ...
             'uartboxport(''/dev/ttyUSB0'', 9600) or uartboxport(''COM3'', ''BaudRate'', 9600).']);
      end
      check_levels(line);
      obj.Id = open_port(obj.Port, line);
      obj.Sent = 0;
      obj.Line = line;
    end

    function delete(obj)
      % Never raises: it runs from clear, at the host's exit and on an
      % object whose constructor failed. At GNU Octave's exit an object
      % still in the callbacks' list may find its private properties
      % already out of reach; the engine closes its port then.
      try
        id = obj.Id;
      catch
        return;
      end
      obj.Id = [];
      if ~isempty(obj.Watched)
        try
          watch(obj);   % with no port, the callbacks stop and the hook or timer goes
        catch
        end
      end
      if ~isempty(id) && id > 0
        try
          uartboxengine('close', id);
        catch
        end
      end
    end

    % ---- set and get, as Octave's serialport has them -------------------
    function set(obj, varargin)
      % set(p, name, value, ...) or set(p, struct): each name matched
      % without regard to case; a read-only one says what sets it.
      if numel(varargin) == 1 && isstruct(varargin{1}) && isscalar(varargin{1})
        s = varargin{1};
        f = fieldnames(s);
        varargin = reshape([f'; struct2cell(s)'], 1, []);
      end
      if isempty(varargin) || mod(numel(varargin), 2) ~= 0
        fail('badArgument', 'set(p, name, value), e.g. set(p, ''Timeout'', 3), or set(p, name, value, name, value, ...).');
      end
      for i = 1:2:numel(varargin)
        name = option_name(varargin{i}, public_names(), 'property');
        switch name
          case {'Port', 'NumBytesAvailable', 'NumBytesWritten'}
            fail('badArgument', sprintf('%s is read-only.', name));
          case {'BytesAvailableFcnMode', 'BytesAvailableFcnCount', 'BytesAvailableFcn'}
            fail('badArgument', sprintf('%s is set by configureCallback.', name));
          case 'Terminator'
            fail('badArgument', 'Terminator is set by configureTerminator(p, term).');
        end
        obj.(name) = varargin{i + 1};
      end
    end

    function v = get(obj, name)
      % get(p): a struct of the public properties; get(p, name): one;
      % get(p, {names}): a cell of them.
      names = public_names();
      if nargin < 2
        v = struct();
        for i = 1:numel(names)
          v.(names{i}) = obj.(names{i});
        end
        return;
      end
      if iscell(name)
        v = cell(size(name));
        for i = 1:numel(name)
          v{i} = obj.(option_name(name{i}, names, 'property'));
        end
        return;
      end
      v = obj.(option_name(name, names, 'property'));
    end

    function set.Tag(obj, v)
      obj.Tag = text_arg(v, 'Tag');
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
      obj.ByteOrder = choice(v, {'little-endian', 'big-endian'}, ...
                             'ByteOrder is ''little-endian'' or ''big-endian''.');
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
      id = obj.Id;   % live_id's checks only where they can fail: this is asked often
      if isempty(id) || id == 0
        id = live_id(obj);
      end
      n = uartboxengine('available', id) + numel(obj.Pending);
    end

    % ---- reading ------------------------------------------------------
    function data = read(obj, count, datatype)
      % read(p, n) of bytes already held: at once, with no wait and none
      % of the checks the other paths need.
      if nargin == 2 && isnumeric(count) && isscalar(count) && isreal(count) && count >= 1 ...
         && count <= 2^40 && count == floor(count)
        id = obj.Id;
        if ~isempty(id) && id > 0 && isempty(obj.Pending)
          [data, done] = uartboxengine('read', id, double(count), 0, 0);
          if done
            return;
          end
        end
      end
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
      % write(p, bytes) of whole values 0 to 255, the usual call: at once.
      if nargin == 2 && (isa(data, 'uint8') || (isa(data, 'double') && isreal(data) && ...
         all(data(:) >= 0 & data(:) <= 255 & data(:) == floor(data(:))))) && isvector(data)
        send(obj, uint8(reshape(data, 1, [])));
        return;
      end
      if nargin < 2
        fail('badArgument', 'write needs data: write(p, data) or write(p, data, datatype).');
      end
      if nargin < 3
        datatype = 'uint8';
      end
      [type, width] = data_type(datatype);
      send(obj, encode(data, type, width, obj.ByteOrder));
    end

    function writeline(obj, text)
      if nargin < 2
        fail('badArgument', 'writeline needs a text: writeline(p, ''ID?'').');
      end
      send(obj, [encode(text, 'char', 1, obj.ByteOrder), uint8(obj.WriteTerm)]);
    end

    function reply = writeread(obj, text)
      if nargin < 2
        fail('badArgument', 'writeread needs a text: reply = writeread(p, ''ID?'').');
      end
      writeline(obj, text);
      reply = readline(obj);
    end

    function data = readbinblock(obj, datatype)
      % A definite-length block, #<n><length><data>: the bytes before its
      % # are dropped; the bytes after it stay. One Timeout for the whole
      % block; on a timeout what came is dropped and [] returned.
      if nargin < 2
        datatype = 'uint8';
      end
      [type, width] = data_type(datatype);
      data = decode(zeros(1, 0, 'uint8'), type, obj.ByteOrder);
      t0 = tic;
      [~, done] = take_line(obj, 'readbinblock', 35, t0);
      if ~done
        return;
      end
      [n, done] = take_bytes(obj, 1, 1, 'readbinblock', t0);
      if ~done
        return;
      end
      if n < 49 || n > 57
        bad_block(obj, sprintf(['after # comes the byte %d, not a digit 1 to 9 (a block of indefinite ' ...
                  'length, #0, is not read)'], n));
      end
      [digits, done] = take_bytes(obj, n - 48, 1, 'readbinblock', t0);
      if ~done
        return;
      end
      if any(digits < 48 | digits > 57)
        bad_block(obj, sprintf('its length, "%s", is not a number', char(digits)));
      end
      len = str2double(char(digits));
      [bytes, done] = take_bytes(obj, len, 1, 'readbinblock', t0);
      if ~done
        return;
      end
      data = decode(bytes(1:end - mod(len, width)), type, obj.ByteOrder);
    end

    function writebinblock(obj, data, datatype)
      % #<n><length>, the data as values of datatype, then the write
      % terminator, in one write.
      if nargin < 2
        fail('badArgument', 'writebinblock needs data: writebinblock(p, data, datatype).');
      end
      if nargin < 3
        datatype = 'uint8';
      end
      [type, width] = data_type(datatype);
      bytes = encode(data, type, width, obj.ByteOrder);
      len = sprintf('%d', numel(bytes));
      if numel(len) > 9
        fail('badArgument', 'A block holds at most 999999999 bytes.');
      end
      send(obj, [uint8(sprintf('#%d%s', numel(len), len)), bytes, uint8(obj.WriteTerm)]);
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
      id = live_id(obj);
      if ~strcmp(which, 'output')
        obj.Pending = zeros(1, 0);
      end
      uartboxengine('flush', id, which);
    end

    function status = getpinstatus(obj)
      pins = uartboxengine('pins', live_id(obj));
      status = struct('ClearToSend', pins(1) ~= 0, 'DataSetReady', pins(2) ~= 0, ...
                      'CarrierDetect', pins(4) ~= 0, 'RingIndicator', pins(3) ~= 0);
    end

    % ---- output lines, break, reopening ---------------------------------
    function setRTS(obj, tf)
      set_level(obj, 'RTS', tf);
    end

    function setDTR(obj, tf)
      set_level(obj, 'DTR', tf);
    end

    function serialbreak(obj, ms)
      if nargin < 2
        ms = 10;
      end
      if ~isnumeric(ms) || ~isscalar(ms) || ~isreal(ms) || ~(ms >= 1 && ms <= 10000) || ms ~= floor(ms)
        fail('badArgument', ['A break''s length is a whole number of milliseconds from 1 to 10000: ' ...
             'serialbreak(p, 10), or serialbreak(p) for 10 ms.']);
      end
      uartboxengine('break', live_id(obj), double(ms) / 1000);
    end

    function reopen(obj)
      % The old port goes first: the new open would find it held. Until
      % the new one opens the object holds none (Id 0), so that a failure
      % leaves it waiting for the next reopen.
      id = obj.Id;
      if isempty(id)
        live_id(obj);
      end
      obj.Id = 0;
      obj.Pending = zeros(1, 0);
      if id > 0
        uartboxengine('close', id);
      end
      obj.Id = open_port(obj.Port, obj.Line);
      obj.Sent = 0;
      obj.ErrorTold = false;
    end

    % ---- callbacks ----------------------------------------------------
    function configureCallback(obj, mode, varargin)
      forms = ['configureCallback(p, ''terminator'', fcn), configureCallback(p, ''byte'', count, fcn) ' ...
               'or configureCallback(p, ''off''); fcn is a function handle, called as fcn(p, evt).'];
      if nargin < 2
        fail('badArgument', forms);
      end
      mode = choice(mode, {'off', 'terminator', 'byte'}, forms);
      live_id(obj);
      count = obj.BytesAvailableFcnCount;
      switch mode
        case 'off'
          if ~isempty(varargin)
            fail('badArgument', forms);
          end
          fcn = obj.BytesAvailableFcn;
        case 'terminator'
          if numel(varargin) ~= 1
            fail('badArgument', forms);
          end
          fcn = varargin{1};
        otherwise
          if numel(varargin) ~= 2
            fail('badArgument', forms);
          end
          count = varargin{1};
          fcn = varargin{2};
          if ~isnumeric(count) || ~isscalar(count) || ~isreal(count) || ~(count >= 1 && count <= 2^40) ...
             || count ~= floor(count)
            fail('badArgument', 'The count of a ''byte'' callback is a whole number of bytes, 1 or more.');
          end
          count = double(count);
      end
      if ~strcmp(mode, 'off') && ~isa(fcn, 'function_handle')
        fail('badArgument', forms);
      end
      obj.BytesAvailableFcnCount = count;
      obj.BytesAvailableFcn = fcn;
      obj.BytesAvailableFcnMode = mode;
      watch(obj);
    end

    function set.ErrorOccurredFcn(obj, fcn)
      if ~isempty(fcn) && ~isa(fcn, 'function_handle')
        fail('badArgument', 'ErrorOccurredFcn is a function handle, called as fcn(p, evt), or [].');
      end
      obj.ErrorOccurredFcn = fcn;
      watch(obj);
    end

    function runCallbacks(obj)
      % Runs the callbacks that are due, one at a time, each to its end;
      % never inside another of this object's callbacks. A callback's
      % error is warned and the rest go on. At most about a quarter of a
      % second a call, so that a fast stream leaves the prompt usable.
      id = obj.Id;
      if obj.Calling || isempty(id) || id == 0
        return;
      end
      obj.Calling = true;
      t0 = tic;
      while toc(t0) < 0.25
        mode = obj.BytesAvailableFcnMode;
        if strcmp(mode, 'off')
          break;
        end
        % The event's bytes move into Pending, which every read takes
        % first: the callback reads them as if they were still held.
        try
          if strcmp(mode, 'terminator')
            term = obj.ReadTerm;
            [got, done] = uartboxengine('readline', id, term, 0, 0);
            got = [got, term];
          else
            [got, done] = uartboxengine('read', id, obj.BytesAvailableFcnCount, 0, 0);
          end
        catch err
          device_failed(obj, err);
          break;
        end
        if ~done
          break;
        end
        obj.Pending = [obj.Pending, got];
        call_back(obj, obj.BytesAvailableFcn, 'BytesAvailableFcn', ...
                  struct('BytesAvailableFcnCount', numel(got), 'AbsTime', host_now()));
        try
          id = obj.Id;   % the callback may have deleted the object
        catch
          return;
        end
        if isempty(id) || id == 0
          return;
        end
      end
      if ~obj.ErrorTold && ~isempty(obj.ErrorOccurredFcn)
        % pins asks the reader whether the device went, whatever bytes
        % from before it are still held to read.
        try
          uartboxengine('pins', id);
        catch err
          device_failed(obj, err);
        end
      end
      try
        obj.Calling = false;
      catch
      end
    end

    function disp(obj)
      % Never raises: whatever the port's state, it is shown.
      if isempty(obj.Id)
        fprintf('  uartboxport (closed)\n');
        return;
      end
      state = '';
      n = 0;
      if obj.Id == 0
        state = 'no port open: reopen(p) once the device is back';
      else
        try
          n = uartboxengine('available', obj.Id);
        catch err
          state = err.message;
        end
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
      fprintf('    NumBytesAvailable: %d (received so far)\n', n);
      fprintf('      NumBytesWritten: %d\n', obj.NumBytesWritten);
      if ~isempty(state)
        fprintf('                       %s\n', state);
      end
      fprintf('\n');
    end
  end

  methods (Access = private)
    function watch(obj)
      % Keeps the object in the callbacks' list (and, in MATLAB, its timer
      % running) exactly while it has a port and a callback to call.
      wants = ~isempty(obj.Id) && (~strcmp(obj.BytesAvailableFcnMode, 'off') || ~isempty(obj.ErrorOccurredFcn));
      if wants == ~isempty(obj.Watched)
        return;
      end
      % The key is the engine's id of the port it was added with: ids are
      % never used twice, and handles have no == in GNU Octave 7.
      if wants
        obj.Watched = obj.Id;
        uartboxcallbacks('add', obj, obj.Watched);
      else
        key = obj.Watched;
        obj.Watched = [];
        uartboxcallbacks('remove', obj, key);
      end
      if exist('OCTAVE_VERSION', 'builtin')
        return;
      end
      if wants && isempty(obj.Timer)
        obj.Timer = timer('ExecutionMode', 'fixedSpacing', 'Period', 0.05, 'BusyMode', 'drop', ...
                          'ObjectVisibility', 'off', 'Name', ['uartboxport ' obj.Port], ...
                          'TimerFcn', @(varargin) runCallbacks(obj));
        start(obj.Timer);
      elseif ~wants && ~isempty(obj.Timer)
        t = obj.Timer;
        obj.Timer = [];
        stop(t);
        delete(t);
      end
    end

    function call_back(obj, fcn, which, evt)
      % A callback that raises is told as a warning, with its identifier
      % and message; it stops neither the later callbacks nor the reader.
      port = obj.Port;
      try
        fcn(obj, evt);
      catch err
        was = warning('query', 'backtrace');
        warning('off', 'backtrace');
        warning('uartbox:callbackFailed', '%s of the uartboxport on %s raised %s: %s', which, port, ...
                err.identifier, err.message);
        warning(was.state, 'backtrace');
      end
    end

    function device_failed(obj, err)
      % ErrorOccurredFcn learns of the device's going once; the error
      % itself is still raised by the next call that needs the port.
      if obj.ErrorTold || ~strncmp(err.identifier, 'uartbox:', 8)
        return;
      end
      obj.ErrorTold = true;
      if ~isempty(obj.ErrorOccurredFcn)
        call_back(obj, obj.ErrorOccurredFcn, 'ErrorOccurredFcn', ...
                  struct('ErrorID', err.identifier, 'Message', err.message, 'AbsTime', host_now()));
      end
    end

    function id = live_id(obj)
      id = obj.Id;
      if isempty(id)
        fail('closed', 'This uartboxport was deleted; make a new one: p = uartboxport(port, baud).');
      end
      if id == 0
        fail('deviceGone', sprintf(['The port %s is not open: the last reopen(p) failed. Call ' ...
             'reopen(p) once the device is back, or make a new uartboxport.'], obj.Port));
      end
    end

    function send(obj, bytes)
      id = live_id(obj);
      if isempty(bytes)
        return;
      end
      try
        sent = uartboxengine('write', id, bytes);
      catch err
        % A write that gave up still counts what left, or what the driver
        % holds and will send (a USB adapter's keeps it all).
        if any(strcmp(err.identifier, {'uartbox:writeTimeout', 'uartbox:writeFailed'}))
          total = uartboxengine('written', id);
          obj.NumBytesWritten = obj.NumBytesWritten + total - obj.Sent;
          obj.Sent = total;
        end
        rethrow(err);
      end
      obj.NumBytesWritten = obj.NumBytesWritten + double(sent);
      obj.Sent = obj.Sent + double(sent);
    end

    function [got, done] = take_bytes(obj, n, width, what, t0)
      % n bytes, waiting in slices until Timeout from t0 (now, if not
      % given); the last slice takes whole values of width bytes if not
      % all came, and warns.
      id = live_id(obj);
      done = true;
      if n == 0
        got = zeros(1, 0, 'uint8');
        return;
      end
      if nargin < 5
        t0 = tic;
      end
      head = [];
      if ~isempty(obj.Pending)
        k = min(n, numel(obj.Pending));
        head = obj.Pending(1:k);
        obj.Pending = obj.Pending(k + 1:end);
        if k == n
          got = head;
          return;
        end
        n = n - k;
      end
      % With a head, the engine's part need not be whole values: the
      % whole ones are cut from head and part together.
      short = width;
      if ~isempty(head)
        short = 1;
      end
      while true
        left = obj.Timeout - toc(t0);
        last = left <= 0.1;
        [got, done] = uartboxengine('read', id, n, max(0, min(0.1, left)), short * last);
        if done
          got = [head, got];
          return;
        end
        if last
          got = [head, got];
          keep = numel(got) - mod(numel(got), width);
          obj.Pending = [got(keep + 1:end), obj.Pending];
          got = got(1:keep);
          timed_out(obj, what, n + numel(head), numel(got));
          return;
        end
      end
    end

    function [bytes, done] = take_line(obj, what, term, t0)
      % Up to term (the read terminator if not given), which is dropped;
      % on the last slice whatever came, and a warning. Timeout counts
      % from t0 (now, if not given).
      id = live_id(obj);
      if nargin < 3
        term = obj.ReadTerm;
      end
      if nargin < 4
        t0 = tic;
      end
      head = [];
      if ~isempty(obj.Pending)
        head = obj.Pending;
        at = find_term(head, term);
        if at > 0
          bytes = head(1:at - 1);
          obj.Pending = head(at + numel(term):end);
          done = true;
          return;
        end
        obj.Pending = zeros(1, 0);
        % A CR/LF whose CR is held here and whose LF the engine has.
        while numel(term) == 2 && ~isempty(head) && head(end) == term(1)
          [b, done] = take_bytes(obj, 1, 1, what, t0);
          if ~done
            bytes = [head, b];
            return;
          end
          if b == term(2)
            bytes = head(1:end - 1);
            return;
          end
          head = [head, b];
        end
      end
      while true
        left = obj.Timeout - toc(t0);
        last = left <= 0.1;
        [bytes, done] = uartboxengine('readline', id, term, max(0, min(0.1, left)), last);
        if done
          bytes = [head, bytes];
          return;
        end
        if last
          bytes = [head, bytes];
          timed_out(obj, what, [], numel(bytes));
          return;
        end
      end
    end

    function bad_block(obj, what)
      % As a malformed block leaves nothing to resynchronise on but the
      % next #, what is held goes with it.
      obj.Pending = zeros(1, 0);
      uartboxengine('flush', live_id(obj), 'input');
      fail('badBlock', sprintf(['readbinblock on %s: the block is malformed: %s. What was held is ' ...
           'dropped; the next readbinblock looks for the next #.'], obj.Port, what));
    end

    function timed_out(obj, what, wanted, got)
      if isempty(wanted)
        detail = sprintf('no terminator came; the %d bytes that did are returned', got);
      else
        detail = sprintf('%d of %d bytes came and are returned', got, wanted);
      end
      % The warning is about the caller's read: a backtrace would show
      % only this class's own functions.
      was = warning('query', 'backtrace');
      warning('off', 'backtrace');
      warning('uartbox:timeout', '%s on %s timed out after %g s: %s.', what, obj.Port, obj.Timeout, detail);
      warning(was.state, 'backtrace');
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
      % A refusal raises here and leaves the old settings, in the port and here.
      uartboxengine('set', live_id(obj), line.BaudRate, line.DataBits, parity_code(line.Parity), ...
                    line.StopBits, flow_code(line));
      obj.Line = line;
    end

    function set_level(obj, name, tf)
      line = obj.Line;
      line.(name) = check_level(name, tf);
      check_levels(line);
      uartboxengine('line', live_id(obj), name, line.(name));
      obj.Line = line;
    end
  end
end

% =====================================================================
% The engine.

function id = open_port(port, line)
try
  id = uartboxengine('open', port, line.BaudRate, line.DataBits, parity_code(line.Parity), ...
                     line.StopBits, flow_code(line));
catch err
  if any(strcmp(err.identifier, {'Octave:undefined-function', 'MATLAB:UndefinedFunction'}))
    fail('notCompiled', ['The compiled engine is not on the path: uartboxport needs ' ...
         'private/uartboxengine beside it (uartboxengine.mex for GNU Octave, .mexa64 or .mexw64 ' ...
         'for MATLAB), as the build folder has it. Add the build folder to the path, not toolbox/.']);
  end
  rethrow(err);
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

function at = find_term(bytes, term)
% Where term starts in bytes, or 0.
if numel(term) == 1
  at = find(bytes == term, 1);
else
  at = find(bytes(1:end - 1) == term(1) & bytes(2:end) == term(2), 1);
end
if isempty(at)
  at = 0;
end
end

function t = host_now()
% The time of an event as the host keeps times: a datetime in MATLAB, a
% clock vector in GNU Octave, which has no datetime.
if exist('OCTAVE_VERSION', 'builtin')
  t = clock();
else
  t = datetime('now');
end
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

function check_sleep(v)
if ~isnumeric(v) || ~isscalar(v) || ~isreal(v) || ~isfinite(v) || v < 0 || v > 32767 || v ~= floor(v)
  fail('badArgument', ['Sleep is a whole number of ms from 0 to 32767; uartboxport takes it for ' ...
       'older scripts and ignores it (the reader waits on the device).']);
end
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
    v = choice(v, {'none', 'odd', 'even', 'mark', 'space'}, ...
               'Parity is ''none'', ''odd'', ''even'', ''mark'' or ''space''.');
  case 'FlowControl'
    v = choice(v, {'none', 'software', 'hardware'}, ...
               'FlowControl is ''none'', ''software'' (XON/XOFF) or ''hardware'' (RTS/CTS).');
end
end

function name = option_name(v, names, kind)
% The name in names that v is, without regard to case; a misspelt one
% raises with the nearest.
if ~is_text(v)
  fail('badArgument', sprintf('A %s''s name must be a text, e.g. ''Parity''.', kind));
end
v = char(v);
hit = strcmpi(v, names);
if ~any(hit)
  far = zeros(1, numel(names));
  for i = 1:numel(names)
    far(i) = edit_distance(lower(v), lower(names{i}));
  end
  [~, near] = min(far);
  plural = [kind 's'];
  if strcmp(kind, 'property')
    plural = 'properties';
  end
  fail('badArgument', sprintf('uartboxport has no %s %s; did you mean %s? The %s are %s.', kind, v, ...
       names{near}, plural, strjoin(names, ', ')));
end
name = names{hit};
end

function d = edit_distance(a, b)
% Levenshtein's distance: the fewest single-letter changes from a to b.
row = 0:numel(b);
for i = 1:numel(a)
  prev = row;
  row(1) = i;
  for j = 1:numel(b)
    row(j + 1) = min([prev(j + 1) + 1, row(j) + 1, prev(j) + (a(i) ~= b(j))]);
  end
end
d = row(end);
end

function names = public_names()
names = {'Port', 'BaudRate', 'DataBits', 'Parity', 'StopBits', 'FlowControl', 'ByteOrder', ...
         'Timeout', 'Terminator', 'NumBytesAvailable', 'NumBytesWritten', 'UserData', 'Tag', ...
         'BytesAvailableFcnMode', 'BytesAvailableFcnCount', 'BytesAvailableFcn', 'ErrorOccurredFcn'};
end

function tf = is_text(v)
tf = (ischar(v) && size(v, 1) <= 1) || (isstring(v) && isscalar(v));
end

function v = choice(v, values, message)
% v as one of values, without regard to case; anything else, of any
% type, raises with the list.
if is_text(v)
  v = lower(char(v));
  if any(strcmp(v, values))
    return;
  end
end
fail('badArgument', message);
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
v = choice(v, types, sprintf('datatype is one of %s.', strjoin(types, ', ')));
hit = strcmp(v, types);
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
    data = double(bytes);
  otherwise
    values = typecast(uint8(bytes), type);
    if strcmp(order, 'big-endian')
      values = swapbytes(values);
    end
    data = double(reshape(values, 1, []));
end
end

function bytes = encode(data, type, width, order)
% data as the bytes of values of type, a uint8 row; a value type cannot
% hold is refused before anything is sent.
if ischar(data) && strcmp(type, 'char') && size(data, 1) <= 1 && all(data <= 255)
  bytes = uint8(data);   % the common case, text, at once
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
    bytes = uint8(codes);
    return;
  end
  values = cast(double(data), type);
else
  if ~holds(type, width, data)
    fail('badArgument', sprintf(['A value cannot be sent as %s: each must be a whole number ' ...
         'from %d to %d. Nothing was sent.'], type, intmin(type), intmax(type)));
  end
  values = cast(data, type);
end
if strcmp(order, 'big-endian')
  values = swapbytes(values);
end
bytes = typecast(values, 'uint8');
end

function ok = holds(type, width, data)
% Whether the integer type holds every value exactly. The bounds are
% compared as powers of two, which a double holds exactly: intmax of the
% 64-bit types rounds up to 2^63 and 2^64 as a double, which would let
% those values through to saturate. Integer data is checked in its own
% class instead, by a round trip through type, which changes a value
% that does not fit.
if isinteger(data)
  ok = all(cast(cast(data, type), class(data)) == data);
  return;
end
d = double(data);
bits = 8 * width;
if type(1) == 'i'
  lo = -2 ^ (bits - 1);
  top = 2 ^ (bits - 1);
else
  lo = 0;
  top = 2 ^ bits;
end
ok = ~any(isnan(d) | d ~= floor(d) | d < lo | d >= top);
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
