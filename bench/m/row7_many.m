% Many port objects in one process: one on each pty of the file ptylist
% (pyside.py ptys answers PING on each), each asked one PING line, their
% processor use together while idle, and the time `clear all` takes to
% close them all. Needs ptylist, repset, secs, out.
setenv('BX_OUT', out);
setenv('BX_REP', num2str(repset(1)));
fid = fopen(out, 'a');
rep = repset(1);
names = strsplit(strtrim(fileread(ptylist)), "\n");
pause(1);
c = cputime; t = tic; pause(secs); base_idle = (cputime - c) / toc(t) * 100;
ports = cell(1, numel(names));
answered = 0;
for i = 1:numel(names)
  ports{i} = uartboxport(names{i}, 115200, 'Timeout', 1);
  configureTerminator(ports{i}, 'LF');
end
for i = 1:numel(names)
  writeline(ports{i}, 'PING');
  answered = answered + strcmp(char(readline(ports{i})), 'PONG');
end
n = numel(names);
pause(0.3);
c = cputime; t = tic; pause(secs); v = (cputime - c) / toc(t) * 100;
bx_emit(fid, 'object', sprintf('%d objects', n), 'object', 'answered', answered, rep);
bx_emit(fid, 'object', sprintf('%d objects', n), 'object', 'cpu_pct', v - base_idle, rep);
fclose(fid);
printf('object row, %d objects: %d answered, idle together %.2f %%\n', n, answered, v - base_idle);
setenv('BX_N', num2str(n));
% The timer is tic's own, which clear all leaves alone.
tic;
clear all
ms = toc * 1000;
fid = fopen(getenv('BX_OUT'), 'a');
bx_emit(fid, 'object', sprintf('%s objects', getenv('BX_N')), 'object', 'clear_all_ms', ms, str2double(getenv('BX_REP')));
fclose(fid);
printf('object row: clear all %.1f ms\n', ms);
