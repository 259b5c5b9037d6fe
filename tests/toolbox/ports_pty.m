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
if getuid() == 0
  % Root passes the kernel's exclusive mode: the list names who else has
  % the port open.
  [~, other] = system(sprintf('sleep 60 < %s > /dev/null 2>&1 & echo $!', c1.device));
  other = strtrim(other);
  c1 = port(uartboxports(), 'COM1');
  system(['kill ' other]);
  check(~isempty(strfind(c1.holders, [other ' sleep'])) && ...
        ~isempty(strfind(c1.note, ['also open in ' other ' sleep'])), 'another holder named', ...
        '[%s] [%s]', c1.holders, c1.note);
end
clear uartbox
c1 = port(uartboxports(), 'COM1');
check(~c1.held, 'COM1 free after clear', '[%s]', c1.holders);

% uartboxports' helper and Init agree on what each name does: the error
% the helper foresees is the one Init prints, and a name it calls free
% opens. The names reach a free pty, a held one, nothing, and files that
% are no serial device; then UARTBOX_PORTS set to no folder.
folder = getenv('UARTBOX_PORTS');
slave = c1.device;
symlink('/etc/passwd', fullfile(folder, 'COM4'));
mkdir(fullfile(folder, 'COM5'));
symlink('/dev/null', fullfile(folder, 'COM6'));
symlink(fullfile(folder, 'gone'), fullfile(folder, 'COM7'));
names = {'COM1', 0; 'COM2', 5; 'COM3', 2; 'COM4', 1; 'COM5', 1; 'COM6', 1; 'COM7', 2; ...
         slave, 0; [folder '/COM1'], 0; '/dev/null', 1; '/dev/tty', 1; '/nonexistent/ttyUSB0', 2};
if getuid() ~= 0
  % This user's own pty, closed to everyone: no permission, error 5.
  system(sprintf('chmod 000 %s', c2.device));
  names(end + 1, :) = {[folder '/COM2'], 5};
end
ports_agree(names, 'folder');
if getuid() ~= 0
  system(sprintf('chmod 620 %s', c2.device));
  info = char(uartboxdevice('COM2'));
  check(isempty(strfind(info, 'no permission')), 'mode restored', '%s', info);
end
for f = {'', '~/ports', fullfile(folder, 'COM4')}
  setenv('UARTBOX_PORTS', f{1});
  ports_agree({'COM1', 3}, ['UARTBOX_PORTS=' f{1}]);
end
setenv('UARTBOX_PORTS', folder);
disp('done')
