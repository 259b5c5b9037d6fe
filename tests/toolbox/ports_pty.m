% uartboxports with the real /proc on two uartsim ptys: COM1 free, COM2
% held by another program; then COM1 held by this Octave while open.
sim1 = getenv('TB_SIM1');
holder = getenv('TB_HOLDER');
me = sprintf('%d', getpid());
port = @(p, name) p(strcmp({p.name}, name));

p = uartboxports();
c1 = port(p, 'COM1');
c2 = port(p, 'COM2');
check(numel(c1) == 1 && numel(c2) == 1, 'both listed', '%s', strjoin({p.name}, ','));
check(~c1.held && isempty(c1.holders), 'COM1 free', '[%s]', c1.holders);
check(strcmp(c1.note, ['pseudo-terminal of ' sim1 ' uartsim']), 'COM1 device side', '[%s]', c1.note);
check(strcmp(c1.device, canonicalize_file_name([getenv('UARTBOX_PORTS') '/COM1'])) && ...
      ~isempty(regexp(c1.device, '^/dev/pts/[0-9]+$', 'once')), 'COM1 device', '[%s]', c1.device);
check(c2.held && strcmp(c2.holders, [holder ' sleep']), 'COM2 held', '%d [%s]', c2.held, c2.holders);

uartbox('COM1', 9600, 8, 0, 1, 0, 10);
c1 = port(uartboxports(), 'COM1');
check(c1.held && ~isempty(regexp(c1.holders, ['^' me ' \S+ \(this Octave\)$'], 'once')), ...
      'COM1 held while open', '[%s]', c1.holders);
text = evalc('uartboxports');
check(~isempty(strfind(text, ['held by ' me])), 'printed held', '%s', text);
clear uartbox
c1 = port(uartboxports(), 'COM1');
check(~c1.held, 'COM1 free after clear', '[%s]', c1.holders);
disp('done')
