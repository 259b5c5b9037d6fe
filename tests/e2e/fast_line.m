% A device paced at 1000000 baud (100 KB/s) streams a seeded burst while the
% program, at the default 100 ms poll, takes Getc every 0.1 s: every byte
% must arrive once and in order.
n = 400000;
uartbox('COM1', 1000000, 8, 0, 1, 0);
uartbox(uint8(sprintf('BURST %d 7\n', n)));
got = zeros(1, n);
have = 0;
sizes = [];
t0 = tic;
while have < n && toc(t0) < 30
  pause(0.1);
  d = uartbox([]);
  k = min(numel(d), n - have);
  got(have + 1:have + k) = d(1:k);
  have = have + numel(d);
  sizes(end + 1) = numel(d);
end
expected = simseq(n, 7);
if have == n && isequal(got, expected)
  printf('fast line: %d bytes in order\n', n);
else
  bad = find(got ~= expected, 1);
  printf('fast line: %d of %d bytes, first difference at %d\n', have, n, bad);
end
busy = sizes(sizes > 0);
printf('bytes per Getc: median %d, largest %d, over %d calls\n', ...
       round(median(busy)), max(busy), numel(busy));
clear uartbox
