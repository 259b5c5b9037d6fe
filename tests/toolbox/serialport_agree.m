function serialport_agree()
  % The same serialport-style calls on uartboxport (COM1) and on Octave's
  % own serialport (COM2, instrument-control), where that package is
  % installed: the same results. Octave's serialport shows Parity and
  % FlowControl capitalised ('None') and matches get's names by case;
  % texts are compared without case, and names are given as it spells them.
  if isempty(pkg('list', 'instrument-control'))
    disp('not judged here: no instrument-control package');
    disp('done');
    return;
  end
  pkg('load', 'instrument-control');
  ours = uartboxport('COM1', 'BaudRate', 9600, 'Timeout', 0.3);
  theirs = serialport(readlink(fullfile(getenv('UARTBOX_PORTS'), 'COM2')), 'BaudRate', 9600, 'Timeout', 0.3);
  rows = {
    'get BaudRate',          @(p) get(p, 'BaudRate')
    'get Timeout',           @(p) get(p, 'Timeout')
    'get DataBits',          @(p) get(p, 'DataBits')
    'get StopBits',          @(p) get(p, 'StopBits')
    'get Parity',            @(p) lower(get(p, 'Parity'))
    'get FlowControl',       @(p) lower(get(p, 'FlowControl'))
    'set timeout, get',      @(p) set_get(p, 'timeout', 2, 'Timeout')
    'set BaudRate, get',     @(p) set_get(p, 'BaudRate', 19200, 'BaudRate')
    'get a cell of names',   @(p) get(p, {'BaudRate', 'Timeout'})
    'writeline, readline',   @(p) write_read(p, 'PING')
  };
  for r = 1:size(rows, 1)
    a = rows{r, 2}(ours);
    b = rows{r, 2}(theirs);
    check(isequal(a, b), rows{r, 1}, '%s vs %s', disp(a), disp(b));
  end
  mine = fieldnames(get(ours));
  check(all(ismember(fieldnames(get(theirs)), mine)), 'get(p) has every field of serialport''s');
  clear theirs
  delete(ours);
  pkg('unload', 'instrument-control');   % the session as it was found
  disp('done');
end

function v = set_get(p, name, value, getname)
  set(p, name, value);
  v = get(p, getname);
end

function v = write_read(p, text)
  configureTerminator(p, 'LF');
  writeline(p, text);
  v = char(readline(p));
end
