function port_errors()
  % uartboxport's errors, each raised by its real cause: uartsim on COM1
  % (its process TB_SIM1, killed at the end: the device gone) and on COM2,
  % whose device another process holds open (TB_HOLDER).
  holder = getenv('TB_HOLDER');
  folder = tempname();
  mkdir(folder);
  ports = getenv('UARTBOX_PORTS');

  % The constructor, by cause. A refused constructor leaves no port open
  % in the engine.
  cases = {
    @() uartboxport('COM9', 9600),                     'uartbox:notFound',        'COM9 does not exist'
    @() uartboxport(folder, 9600),                     'uartbox:notSerial',       'no serial device'
    @() uartboxport('/dev/null', 9600),                'uartbox:notSerial',       'no serial device'
    @() uartboxport('COM2', 9600),                     'uartbox:held',            [holder ' sleep']
    @() uartboxport('COM1', 19200, 'StopBits', 1.5),   'uartbox:settingRefused',  'StopBits 1.5'
    @() uartboxport('COM1'),                           'uartbox:badArgument',     'a port and a rate'
    @() uartboxport('COM1', NaN),                      'uartbox:badArgument',     'BaudRate'
    @() uartboxport('COM1', -9600),                    'uartbox:badArgument',     'BaudRate'
    @() uartboxport(42, 9600),                         'uartbox:badArgument',     'port must be a text'
    @() uartboxport('ttyUSB0', 9600),                  'uartbox:badArgument',     'no port name uartbox takes'
    @() uartboxport('', 9600),                         'uartbox:badArgument',     'port is empty'
    @() uartboxport('COM1', 9600, 'Parity', 'sometimes'), 'uartbox:badArgument',     '''mark'''
    @() uartboxport('COM1', 9600, 'Baudrate2', 1),     'uartbox:badArgument',     'no option Baudrate2; did you mean BaudRate?'
    @() uartboxport('COM1', 'Timeout', 1),             'uartbox:badArgument',     'a port and a rate'
    @() uartboxport('COM1', 'BaudRate', 'fast'),       'uartbox:badArgument',     'BaudRate'
    @() uartboxport('COM1', 9600, 'Parity', 2),        'uartbox:badArgument',     '''none'', ''odd'', ''even'', ''mark'' or ''space'''
    @() uartboxport('COM1', 9600, 'DataBits'),         'uartbox:badArgument',     'pairs'
    @() uartboxport('COM1', 9600, 'DataBits', 5),      'uartbox:badArgument',     '8 or 7'
    @() uartboxport('COM1', 9600, 'Sleep', NaN),       'uartbox:badArgument',     '0 to 32767'
    @() uartboxport('COM1', 9600, 'Timeout', -1),      'uartbox:badArgument',     'Timeout'
    @() uartboxport('COM1', 9600, 'RTS', true, 'FlowControl', 'hardware'), 'uartbox:badArgument',     'FlowControl ''none'''
  };
  expect_errors(cases);
  setenv('UARTBOX_PORTS', [ports '-missing']);
  expect_errors({@() uartboxport('COM1', 9600), 'uartbox:notFound', 'UARTBOX_PORTS names no folder (/'});
  setenv('UARTBOX_PORTS', '');
  expect_errors({@() uartboxport('COM1', 9600), 'uartbox:notFound', '(it is set but empty)'});
  setenv('UARTBOX_PORTS', ports);
  rmdir(folder);
  check(isempty(engine_ports()), 'no port open after refused constructors', '%s', mat2str(engine_ports()));

  % The methods, on an open object: each bad argument raises, sends
  % nothing and leaves the port usable.
  a = uartboxport('COM1', 115200);
  expect_errors({
    @() uartboxport('COM1', 9600),                     'uartbox:held',            'already open in this program'
    @() read(a, -1),                                   'uartbox:badArgument',     'count'
    @() read(a, NaN),                                  'uartbox:badArgument',     'count'
    @() read(a, 1.5),                                  'uartbox:badArgument',     'count'
    @() read(a, Inf),                                  'uartbox:badArgument',     'count'
    @() read(a, 1e300),                                'uartbox:badArgument',     'count'
    @() read(a, 1, 'float'),                           'uartbox:badArgument',     'datatype'
    @() read(a),                                       'uartbox:badArgument',     'count'
    @() write(a, 300),                                 'uartbox:badArgument',     'Nothing was sent'
    @() write(a, [1 2 NaN], 'int16'),                  'uartbox:badArgument',     'Nothing was sent'
    @() write(a, {1}),                                 'uartbox:badArgument',     'numbers, or a text'
    @() write(a, 1, 'nibble'),                         'uartbox:badArgument',     'datatype'
    @() configureTerminator(a, 'XX'),                  'uartbox:badArgument',     'terminator'
    @() configureTerminator(a, 256),                   'uartbox:badArgument',     'terminator'
    @() flush(a, 'sideways'),                          'uartbox:badArgument',     'input'
    @() set_prop(a, 'Timeout', NaN),                   'uartbox:badArgument',     'Timeout'
    @() set_prop(a, 'ByteOrder', 'middle'),            'uartbox:badArgument',     'big-endian'
    @() set_prop(a, 'BaudRate', 0),                    'uartbox:badArgument',     'BaudRate'
    @() set_prop(a, 'DataBits', 5),                    'uartbox:badArgument',     '8 or 7'
    @() set(a, 'Timout', 3),                           'uartbox:badArgument',     'no property Timout; did you mean Timeout? The properties are Port, '
    @() set(a, 'Parity', 2),                           'uartbox:badArgument',     '''none'', ''odd'', ''even'', ''mark'' or ''space'''
    @() set(a, 'FlowControl', true),                   'uartbox:badArgument',     '''software'''
    @() set(a, 'ByteOrder', 1),                        'uartbox:badArgument',     'big-endian'
    @() set(a, 'Port', 'COM2'),                        'uartbox:badArgument',     'read-only'
    @() set(a, 'Terminator', 'CR'),                    'uartbox:badArgument',     'configureTerminator'
    @() set(a, 'Timeout'),                             'uartbox:badArgument',     'set(p, name, value)'
    @() set(a, 'Tag', 5),                              'uartbox:badArgument',     'Tag'
    @() get(a, 'Baudrat'),                             'uartbox:badArgument',     'did you mean BaudRate?'
    @() read(a, 1, 7),                                 'uartbox:badArgument',     'datatype is one of'
    @() setRTS(a, 2),                                  'uartbox:badArgument',     'true or false'
    @() serialbreak(a, 0),                             'uartbox:badArgument',     'milliseconds'
    @() serialbreak(a, 2.5),                           'uartbox:badArgument',     'milliseconds'
    @() serialbreak(a, Inf),                           'uartbox:badArgument',     'milliseconds'
    @() configureCallback(a),                          'uartbox:badArgument',     'configureCallback(p, ''terminator'', fcn)'
    @() configureCallback(a, 'sometimes', @disp),      'uartbox:badArgument',     'configureCallback(p, ''off'')'
    @() configureCallback(a, 'terminator'),            'uartbox:badArgument',     'function handle'
    @() configureCallback(a, 'terminator', 5),         'uartbox:badArgument',     'function handle'
    @() configureCallback(a, 'byte', 0, @disp),        'uartbox:badArgument',     'count'
    @() configureCallback(a, 'byte', 2.5, @disp),      'uartbox:badArgument',     'count'
    @() configureCallback(a, 'byte', 8),               'uartbox:badArgument',     'function handle'
    @() configureCallback(a, 'off', @disp),            'uartbox:badArgument',     'configureCallback(p, ''off'')'
    @() set_prop(a, 'ErrorOccurredFcn', 5),            'uartbox:badArgument',     'ErrorOccurredFcn'
    @() set(a, 'BytesAvailableFcn', @disp),            'uartbox:badArgument',     'configureCallback'
  });
  % Integer data: exactly the values each type holds are sent, compared
  % where a double is exact (2^63 - 1024 is the largest double below
  % 2^63); the rest raise and send nothing. What is sent is binary junk to
  % the device, which ignores it up to the LF that ends it.
  ranges = {
    255, 'uint8', true;   256, 'uint8', false;   -1, 'uint8', false;   int16(256), 'uint8', false
    -128, 'int8', true;   127, 'int8', true;   -129, 'int8', false;   128, 'int8', false
    65535, 'uint16', true;   65536, 'uint16', false;   -32768, 'int16', true;   32768, 'int16', false
    2^32 - 1, 'uint32', true;   2^32, 'uint32', false;   -2^31, 'int32', true;   2^31, 'int32', false
    2^63 - 1024, 'int64', true;   2^63, 'int64', false;   -2^63, 'int64', true;   -2^63 - 2048, 'int64', false
    intmax('int64'), 'int64', true;   intmin('int64'), 'int64', true;   intmax('uint64'), 'int64', false
    2^64 - 2048, 'uint64', true;   2^64, 'uint64', false;   intmax('uint64'), 'uint64', true
    -1, 'uint64', false;   int64(-1), 'uint64', false;   single(2^63), 'int64', false
    Inf, 'int32', false;   -Inf, 'int64', false;   NaN, 'uint16', false;   1.5, 'uint32', false
  };
  before = a.NumBytesWritten;
  sent = 0;
  for i = 1:size(ranges, 1)
    [id, msg] = caught(@() write(a, ranges{i, 1}, ranges{i, 2}));
    if ranges{i, 3}
      sent = sent + numel(typecast(cast(0, ranges{i, 2}), 'uint8'));
      check(isempty(id), sprintf('%s %s sent', num2str(ranges{i, 1}), ranges{i, 2}), '%s', msg);
    else
      check(strcmp(id, 'uartbox:badArgument') && ~isempty(strfind(msg, 'Nothing was sent')), ...
            sprintf('%s %s refused', num2str(ranges{i, 1}), ranges{i, 2}), '%s: %s', id, msg);
    end
  end
  check(a.NumBytesWritten - before == sent, 'NumBytesWritten counts what was sent', '%d of %d', ...
        a.NumBytesWritten - before, sent);
  writeline(a, '');
  serialbreak(a);
  serialbreak(a, 20);
  check(strcmp(writeread(a, 'PING'), 'PONG'), 'nothing stray sent; the port still answers');
  check(a.BaudRate == 115200 && a.Timeout == 10 && strcmp(a.ByteOrder, 'little-endian'), 'settings untouched');

  % A deleted object: its port is closed in the engine.
  delete(a);
  expect_errors({@() read(a, 1), 'uartbox:closed', 'deleted'; @() writeline(a, 'x'), 'uartbox:closed', 'deleted'
                 @() configureCallback(a, 'terminator', @disp), 'uartbox:closed', 'deleted'});
  check(isempty(engine_ports()), 'delete closes the port', '%s', mat2str(engine_ports()));
  said = evalc('disp(a)');
  check(~isempty(strfind(said, 'closed')), 'a deleted object shows', '%s', said);

  % The device gone: what came before it is read first, then every call
  % raises within about a second.
  b = uartboxport('COM1', 115200);
  writeline(b, 'SEND 410A42');
  t0 = tic;
  while b.NumBytesAvailable < 3 && toc(t0) < 5
    pause(0.01);
  end
  system(['kill ' getenv('TB_SIM1')]);
  b.Timeout = 1;
  t0 = tic;
  first = readline(b);
  % A read of more than came before the unplug loses nothing: it returns
  % the byte there is (at its timeout), or raises and keeps it.
  last = [];
  id = '';
  msg = '';
  evalc('try, last = read(b, 2); catch err, id = err.identifier; msg = err.message; end');
  if strcmp(id, 'uartbox:deviceGone')
    evalc('try, last = read(b, b.NumBytesAvailable); catch, end');
  end
  check(strcmp(first, 'A') && isequal(last, 66), 'the bytes before the unplug are all read', ...
        '[%s] %s %s: %s', first, mat2str(last), id, msg);
  [id, msg] = caught(@() readline(b));
  took = toc(t0);
  check(strcmp(id, 'uartbox:deviceGone'), 'then gone', '%s', id);
  check(took < 5, 'gone told in time', '%.2f s', took);
  check(~isempty(strfind(msg, 'reopen')), 'gone says what to do', '%s', msg);
  said = evalc('disp(b)');
  check(~isempty(strfind(said, 'COM1')), 'a gone object shows', '%s', said);
  expect_errors({@() write(b, 1), 'uartbox:deviceGone', 'reopen'; @() get_prop(b, 'NumBytesAvailable'), 'uartbox:deviceGone', 'reopen'
                 @() read(b, 1),                                    'uartbox:deviceGone',      'reopen'});
  % reopen while the device is still away keeps the object, holding no
  % port; once a device is there again, reopen brings it back.
  expect_errors({@() reopen(b), 'uartbox:notFound', 'COM1'
                 @() read(b, 1), 'uartbox:deviceGone', 'is not open'});
  check(isempty(engine_ports()), 'no port held while the device is away', '%s', mat2str(engine_ports()));
  [~, pid] = system(sprintf('"%s" --dir "%s" --port COM1 --baud 0 --seconds 60 >/dev/null 2>&1 & echo $!', ...
                            getenv('UARTBOX_UARTSIM'), ports));
  t0 = tic;
  while exist(fullfile(ports, 'COM1'), 'file') ~= 2 && toc(t0) < 10
    pause(0.05);
  end
  reopen(b);
  check(strcmp(writeread(b, 'PING'), 'PONG'), 'reopened once the device is back');
  clear b
  system(['kill ' strtrim(pid)]);
  check(isempty(engine_ports()), 'no port open after clear', '%s', mat2str(engine_ports()));
  disp('done')
end

% Rows of a function, the identifier it must raise and a part of its message.
function expect_errors(cases)
  for i = 1:size(cases, 1)
    [id, msg] = caught(cases{i, 1});
    check(strcmp(id, cases{i, 2}) && ~isempty(strfind(msg, cases{i, 3})), func2str(cases{i, 1}), ...
          '%s: %s', id, msg);
  end
end

function set_prop(obj, name, value)
  obj.(name) = value;
end

function v = get_prop(obj, name)
  v = obj.(name);
end

% The identifier and message of the error that the function code raises.
function [id, msg] = caught(code)
  id = '';
  msg = '';
  try
    code();
  catch err
    id = err.identifier;
    msg = err.message;
  end
end
