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

% 20000 bytes at 115200 baud take 1.7 s; no Getc meanwhile, so the ring
% must keep the newest 16383 of them.
sim_send(uint8(sprintf('BURST 20000 3\n')));
pause(4);
buf = uartbox([]);
want = simseq(20000, 3);
if isequal(buf, want(end - 16382:end))
  disp('overflow: newest 16383 of 20000 kept');
else
  printf('overflow: got %d bytes\n', numel(buf));
end

printf('upload: %s\n', sim_upload(4096, 9));

[cts, dsr, ring, cd] = uartbox;
printf('flags: %g %g %g %g (%s %dx%d)\n', cts, dsr, ring, cd, class(cts), size(cts));

f = fopen(getenv('E2E_SENT_FILE'), 'wb');
fwrite(f, E2E_SENT, 'uint8');
fclose(f);

clear uartbox
disp('cleared');
