% Processor time of this Octave process per second of wall time, less the
% same wait with no port open. Needs subj, sleeps, stream_sleeps, repset, secs, out.
fid = fopen(out, 'a');
for rep = repset
  % Baselines: an idle wait, and the 0.1 s loop of the stream case.
  c = cputime; t = tic; pause(secs); base_idle = (cputime - c) / toc(t) * 100;
  c = cputime; t = tic;
  while toc(t) < secs, pause(0.1); end
  base_loop = (cputime - c) / toc(t) * 100;
  bx_emit(fid, 'cpu', 'baseline', subj, 'octave_idle_pct', base_idle, rep);
  for s = sleeps
    h = bx_open(subj, 115200, s);
    pause(0.3);
    c = cputime; t = tic; pause(secs); v = (cputime - c) / toc(t) * 100;
    bx_close(h); clear h
    cond = sprintf('idle, Sleep %d', s);
    if ~strcmp(subj, 'uartbox'), cond = 'idle'; end
    bx_emit(fid, 'cpu', cond, subj, 'cpu_pct', v - base_idle, rep);
  end
  for s = stream_sleeps
    h = bx_open(subj, 115200, s);
    bx_write(h, sprintf('PACE 115200 %d 5 cpu-%s-%d-%d\n', round((secs + 1) * 1000), subj, s, rep));
    pause(0.3);
    c = cputime; t = tic;
    while toc(t) < secs, pause(0.1); d = bx_read(h); end
    v = (cputime - c) / toc(t) * 100;
    bx_close(h); clear h
    cond = sprintf('115200 stream, Sleep %d', s);
    if ~strcmp(subj, 'uartbox'), cond = '115200 stream'; end
    bx_emit(fid, 'cpu', cond, subj, 'cpu_pct', v - base_loop, rep);
  end
  printf('cpu %s rep %d done\n', subj, rep);
end
fclose(fid);
