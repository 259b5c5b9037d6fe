% Every point once, in order; the callback off at once after the last,
% though the stream goes on.
d = s.UserData;
check(d.Count == 1000 && isequal(d.K, d.K(1) + (0:999)), 'a thousand points in order', '%d points, K %d..%d, gaps after %s', ...
      d.Count, min(d.K), max(d.K), mat2str(d.K(find(diff(d.K) ~= 1))));
check(all(abs(d.Data) < 2), 'the values are the sine');
check(all(d.EventBytes > 8), 'each event counts its line''s bytes', '%s', mat2str(d.EventBytes(1:5)));
check(strcmp(s.BytesAvailableFcnMode, 'off') && uartboxcallbacks() == 0, 'off, and no callback left');
wait_bytes(s, 200, 5);
check(s.UserData.Count == 1000, '"off" stopped them at once', '%d', s.UserData.Count);
writeline(s, 'STREAM OFF');
delete(s);
clear s d
check(isempty(engine_ports()), 'no port left open', '%s', mat2str(engine_ports()));
disp('stream checked');
