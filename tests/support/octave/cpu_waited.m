function s = cpu_waited()
% Seconds this process's threads have spent ready to run but waiting for a
% processor, from the kernel's schedstat; 0 where the kernel does not say.
% What a fast line's promise assumes away: a program run on time.
s = 0;
tasks = dir('/proc/self/task');
for k = 1:numel(tasks)
  if tasks(k).name(1) == '.'
    continue;
  end
  fid = fopen(['/proc/self/task/' tasks(k).name '/schedstat'], 'r');
  if fid < 0
    continue;
  end
  v = fscanf(fid, '%f', 2);
  fclose(fid);
  if numel(v) == 2
    s = s + v(2) / 1e9;
  end
end
end
