% A fast line the program keeps pace with: the device sends the sequence at
% each baud like a UART that does not wait (what the pty cannot take is
% lost); the program takes Getc on a fixed schedule, every time the line
% fills 75% of the ring (or carries per bytes, when set), and sleeps in
% between. Needs subj, bauds, sleeps, secs, repset, out, work.
ring = 16383;
if exist('per', 'var')
  at = sprintf(' at %d B', per);
else
  per = ring * 0.75;
  at = '';
end
fid = fopen(out, 'a');
for rep = repset
  for b = bauds
    rate = b / 10;
    iv = per / rate;
    for s = sleeps
      h = bx_open(subj, b, s);
      cap = ceil(rate * (secs + 1)) + 65536;
      got = zeros(1, cap);
      have = 0;
      drains = zeros(ceil(secs / iv) + 100, 2);
      nd = 0;
      seed = 2000 + rep;
      tag = sprintf('%s-%d-%d-s%d-%d', subj, b, round(per), s, rep);
      t0 = tic;
      bx_write(h, sprintf('PACE %d %d %d %s\n', b, round(secs * 1000), seed, tag));
      k = 1;
      while true
        due = min(k * iv, secs + 0.3);
        pause(max(0, due - toc(t0)));
        d = bx_read(h);
        n = min(numel(d), cap - have);
        got(have + 1:have + n) = d(1:n);
        have = have + n;
        nd = nd + 1;
        drains(nd, :) = [time(), n];
        if due >= secs + 0.3 || nd == rows(drains), break; end
        k = k + 1;
      end
      bx_close(h); clear h
      drains = drains(1:nd, :);
      f = fullfile(work, ['fast-' tag]);
      g = fopen([f '.bin'], 'w'); fwrite(g, got(1:have), 'uint8'); fclose(g);
      g = fopen([f '.drains'], 'w'); fprintf(g, '%.6f %d\n', drains'); fclose(g);
      cond = sprintf('%g Mbaud%s, Sleep %d', b / 1e6, at, s);
      % How well the program kept its schedule, the last drain aside.
      gaps = diff(drains(1:end - 1, 1)) * 1000;
      if ~isempty(gaps)
        bx_emit(fid, 'fast', cond, subj, 'gap_ms_max', max(gaps), rep);
      end
      % A Getc that returns a full ring had more waiting than the ring holds.
      bx_emit(fid, 'fast', cond, subj, 'full_drains', sum(drains(:, 2) >= ring), rep);
      fprintf(fid, 'CHECK\tfast\t%s\t%s\t%d\t%d\t%s\t%s\t%d\n', cond, subj, rep, seed, ...
              fullfile(work, ['pace-' tag '.log']), f, ring);
      printf('fast %s %s rep %d: %d bytes in %d drains\n', subj, cond, rep, have, nd);
    end
  end
end
fclose(fid);
