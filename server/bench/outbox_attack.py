#!/usr/bin/python3
"""The outbox attack, for the figure of the service's largest resident memory under it.

Pairs of accounts share a room; one member of each pair pushes offers of 60 KiB to the other,
which joined and never reads again. The pairs come from several loopback addresses, each holding
as many signalling sockets as the per-address cap allows. The service runs with its default
limits (only registration is opened up). Prints the service's peak RSS (VmHWM).

  unshare -n sh -c 'ip link set lo up && exec "$@"' sh \
      /usr/bin/python3 server/bench/outbox_attack.py build-server/duetcast-server [--addresses 4]
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websocket  # Debian python3-websocket


def start_server(binary, folder, extra):
    log = open(os.path.join(folder, 'server.log'), 'w+')
    args = [binary, '--listen', '127.0.0.1:0', '--db', os.path.join(folder, 'attack.sqlite3'),
            '--ice-url', 'stun:127.0.0.1:3478', '--password-hash', 'min',
            '--login-burst', '1000000', '--login-rate', '1000000',
            '--room-burst', '1000000', '--room-rate', '1000000'] + extra
    process = subprocess.Popen(args, stderr=log)
    for _ in range(500):
        time.sleep(0.02)
        log.seek(0)
        for line in log:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get('event') == 'listening':
                return process, int(event['port'])
    process.kill()
    sys.exit('server did not start')


def call(port, path, body, token=None):
    request = urllib.request.Request(f'http://127.0.0.1:{port}/api{path}', json.dumps(body).encode(),
                                     {'Content-Type': 'application/json'})
    if token:
        request.add_header('Authorization', 'Bearer ' + token)
    with urllib.request.urlopen(request, timeout=30) as reply:
        return json.loads(reply.read())


def open_ws(port, token, room_token, source, deaf):
    sock = socket.socket()
    if deaf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.bind((source, 0))
    sock.connect(('127.0.0.1', port))
    ws = websocket.create_connection(f'ws://127.0.0.1:{port}/ws?token={token}', socket=sock, timeout=30)
    ws.send(json.dumps({'type': 'join', 'room_token': room_token}))
    ws.recv()
    return ws


def pair(port, index, source):
    tokens = [call(port, '/register', {'username': f'u{index}x{k}', 'password': 'correct horse'})
              for k in range(2)]
    room = call(port, '/rooms', {}, tokens[0]['access_token'])
    joined = call(port, '/rooms/join', {'invite_code': room['room']['invite_code']}, tokens[1]['access_token'])
    sockets = []
    for k, ticket in enumerate((room, joined)):
        ws_token = call(port, '/ws-token', {}, tokens[k]['access_token'])['ws_token']
        sockets.append(open_ws(port, ws_token, ticket['room_token'], source, deaf=k == 1))
    return sockets[0], sockets[1], tokens[1]['user']['id']


def push(ws, to, frames):
    offer = json.dumps({'type': 'offer', 'to_user_id': to, 'payload': {'type': 'offer', 'sdp': 's' * 60 * 1024}})
    try:
        for _ in range(frames):
            ws.send(offer)
            time.sleep(0.02)  # within the per-socket frame rate
    except (OSError, websocket.WebSocketException):
        pass


def peak_rss_kib(pid):
    with open(f'/proc/{pid}/status') as status:
        for line in status:
            if line.startswith('VmHWM:'):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('server')
    parser.add_argument('--addresses', type=int, default=4)
    parser.add_argument('--frames', type=int, default=60, help='offers each pusher sends')
    parser.add_argument('server_args', nargs='*', help='after --: more settings for the service')
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        process, port = start_server(options.server, folder, options.server_args)
        try:
            idle = peak_rss_kib(process.pid)
            pairs = []
            for a in range(options.addresses):
                for p in range(32):  # 64 sockets: the default cap per address
                    pairs.append(pair(port, a * 100 + p, f'127.0.0.{a + 2}'))
            joined = peak_rss_kib(process.pid)
            pushers = [threading.Thread(target=push, args=(pusher, to, options.frames)) for pusher, _, to in pairs]
            for t in pushers:
                t.start()
            for t in pushers:
                t.join()
            time.sleep(1)
            print('duetcast-server outbox attack')
            print(f'  addresses             {options.addresses} (32 pairs each, 64 sockets)')
            print(f'  pushed                {options.frames} offers of 60 KiB per pair, '
                  f'{len(pairs) * options.frames * 60 / 1024:.0f} MiB in all')
            print(f'  server RSS peak       idle {idle} kB, joined {joined} kB, '
                  f'under attack {peak_rss_kib(process.pid)} kB')
        finally:
            process.terminate()
            process.wait()


if __name__ == '__main__':
    main()
