% A whole session against uartsim on COM1. Prints one line per step; the
% driver compares them and checks uartsim's log against E2E_SENT_FILE.
global E2E_SENT
E2E_SENT = zeros(1, 0);

% A call rejected after the probe must leave the port free for the next Init.
try
  uartbox('COM1', '115200', 8, 0, 1, 0, 20);
  disp('returned');
catch
  disp('raised');
end
uartbox('COM1', 115200, 8, 0, 1, 0, 20);

d = uartbox([]);
printf('getc idle: %dx%d %s\n', rows(d), columns(d), class(d));

printf('reply: %s\n', sim_request('PING'));
printf('reply: %s\n', sim_request('ID?'));
printf('reply: %s\n', sim_request('ECHO hello uartbox'));

uartbox([1 2 3]);                   % refused: must not reach the device
sim_send(uint8([1 2 3; 4 5 6]));    % column order
sim_send(uint8([0:255, 10]));       % every byte value, CR and LF included

sim_send(uint8(sprintf('BURST 5000 7\n')));
[buf, ok] = read_until(@(b) numel(b) >= 5000, 10);
want = simseq(5000, 7);
if isequal(buf, want)
  disp('burst: 5000 bytes in order');
else
  n = min(numel(buf), 5000);
  printf('burst: got %d bytes, first difference at %d\n', numel(buf), ...
         find([buf(1:n) ~= want(1:n), true], 1));
end

% 20000 bytes at 115200 baud take 1.7 s and no Getc comes meanwhile: the
% ring holds 16383 and the rest waits in the driver for the next Getc.
% 30000 bytes outrun that too: the ring keeps the newest 16383.
cases = {20000, 3, 0, 'late getc: 20000 bytes in two calls, none lost'; ...
         30000, 4, 30000 - 16383, 'overflow: newest 16383 of 30000 kept'};
for c = cases'
  [n, seed, dropped, said] = c{:};
  sim_send(uint8(sprintf('BURST %d %d\n', n, seed)));
  pause(n * 10 / 115200 + 1.5);
  first = uartbox([]);
  want = simseq(n, seed);
  rest = read_until(@(b) numel(first) + numel(b) >= n - dropped, 10);
  if numel(first) == 16383 && isequal([first rest], want(dropped + 1:end))
    disp(said);
  else
    printf('burst of %d: got %d then %d bytes\n', n, numel(first), numel(rest));
  end
end

printf('upload: %s\n', sim_upload(4096, 9));

[cts, dsr, ring, cd] = uartbox;
printf('flags: %g %g %g %g (%s %dx%d)\n', cts, dsr, ring, cd, class(cts), size(cts));

f = fopen(getenv('E2E_SENT_FILE'), 'wb');
fwrite(f, E2E_SENT, 'uint8');
fclose(f);

clear uartbox
disp('cleared');
